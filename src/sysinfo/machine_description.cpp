// Gathering the machine description from files and the facts the system
// gives (machine_description_linux.cpp). Every read that fails leaves an
// empty text or a missing key, as the service expects; only a fault of ours
// replaces the whole object.
#include "sysinfo/machine_description.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "sysinfo/tpm.h"

namespace mv::sysinfo {

namespace fs = std::filesystem;

namespace {

// Describes the machine as a JSON object built from os-release, sysfs, the PCI id list, the
// environment and the TPM. systemInfo calls describe once and keeps the text, so later changes to
// the machine do not show until the process restarts. describe calls tpmInfo and gpuName and hands
// file texts to the small parsers. A failed read travels up as nullopt, and the caller turns it
// into an empty value, a default or a skipped entry.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string trim(std::string s) {
  // isspace is undefined for negative values, so bytes above 127 must arrive as unsigned char.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// A sysfs attribute such as "0x8086\n" or "2\n"; nullopt when unreadable or
// not a number.
std::optional<unsigned long> readNumber(const std::string& path, int base) {
  auto t = readFile(path);
  if (!t) return std::nullopt;
  std::string s = trim(*t);
  // strtoul would read an empty text as 0 and stop at its end, which would pass for a valid
  // number.
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, base);
  // The whole text must be used up: "2" is accepted, "2x" is not. In base 16 the "0x" prefix is
  // accepted by strtoul itself.
  if (*end != 0) return std::nullopt;
  return v;
}

// The transport to the first TPM device that exists; the error of the first
// that exists but cannot be opened, else of the first one tried.
Result<std::unique_ptr<TpmTransport>> openTpm(const MachineSources& src) {
  Status first = Error(Code::kNotFound, "no TPM device");
  for (size_t i = 0; i < src.tpmDevices.size(); ++i) {
    auto t = src.openTpm(src.tpmDevices[i]);
    // Only a missing device leads on to the next one; any other error means the device is there
    // and is reported at once.
    if (t.ok() || t.status().code() != Code::kNotFound) return t;
    // When no device exists, the caller sees the error for the preferred path. The initial status
    // is left only for an empty list.
    if (i == 0) first = t.status();
  }
  return first;
}

}  // namespace

std::string kernelBuild(const std::string& release) {
  if (release.empty() || !std::isdigit(static_cast<unsigned char>(release[0]))) return release;
  unsigned long n[3] = {0, 0, 0};
  const char* p = release.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    n[i] = std::strtoul(p, &end, 10);
    // Goes on only when a dot and a digit follow, so "6.8-rc1" stops after 8 and gives "6.8.0".
    if (*end != '.' || !std::isdigit(static_cast<unsigned char>(end[1]))) break;
    p = end + 1;
  }
  return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]);
}

std::string osReleaseValue(const std::string& text, const std::string& key) {
  std::string value;
  std::istringstream in(text);
  // The loop does not stop at a match, so the last assignment of a repeated key wins, as in a
  // shell.
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // The name must match in full: a search for ID does not take the line VERSION_ID=12.
    if (eq == std::string::npos || line.compare(0, eq, key) != 0 || eq != key.size()) continue;
    std::string raw = line.substr(eq + 1);
    // Shell-style quoting: os-release allows "...", '...' or a bare word.
    value.clear();
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      char q = raw[0];
      for (size_t i = 1; i < raw.size() && raw[i] != q; ++i) {
        // Inside double quotes a backslash is dropped only before a backslash, a double quote, a
        // dollar sign or a backquote; before other characters it is kept. Inside single quotes it
        // is an ordinary character.
        if (q == '"' && raw[i] == '\\' && i + 1 < raw.size() &&
            std::string_view("\\\"$`").find(raw[i + 1]) != std::string_view::npos)
          ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = raw;
    }
  }
  return value;
}

std::string pciName(const std::string& text, unsigned vendor, unsigned device) {
  std::istringstream in(text);
  bool inVendor = false;
  std::string vendorName;
  // Reads four hex digits at the given position. Success proves the line is at least that long,
  // which keeps the substr calls below in range.
  auto id = [](const std::string& s, size_t at) -> std::optional<unsigned> {
    if (s.size() < at + 4) return std::nullopt;
    unsigned v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      unsigned char c = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(s[i])));
      if (!std::isxdigit(c)) return std::nullopt;
      v = v * 16 + (std::isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    return v;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      if (inVendor) break;  // past our vendor's devices
      auto v = id(line, 0);
      if (!v) {
        if (line.rfind("C ", 0) == 0) break;  // the device classes follow the vendors
        continue;
      }
      inVendor = *v == vendor;
      if (inVendor) vendorName = trim(line.substr(4));
    } else if (inVendor && line.size() > 1 && line[1] != '\t') {
      if (auto d = id(line, 1); d && *d == device) return vendorName + " " + trim(line.substr(5));
    }
  }
  return "";
}

std::string gpuName(const std::string& sysRoot, const std::string& pciIds) {
  std::vector<std::pair<unsigned long, fs::path>> cards;
  std::error_code ec;
  // With the error_code forms a missing directory ends the loop instead of throwing, and the name
  // is then empty.
  for (fs::directory_iterator it(sysRoot + "/class/drm", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() < 5 || n.rfind("card", 0) != 0 ||
        !std::all_of(n.begin() + 4, n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;  // connectors (card0-HDMI-A-1) and render nodes
    cards.emplace_back(std::strtoul(n.c_str() + 4, nullptr, 10), it->path());
  }
  // Directory order is unspecified; sorting by number puts card2 before card10 and makes the
  // fallback predictable.
  std::sort(cards.begin(), cards.end());

  std::optional<std::string> ids;  // pci.ids, read when first needed
  std::string fallback;
  for (const auto& [num, card] : cards) {
    std::string dev = (card / "device").string();
    auto vendor = readNumber(dev + "/vendor", 16), device = readNumber(dev + "/device", 16);
    if (!vendor || !device) continue;  // not a PCI adapter
    // An unreadable list is kept as empty text, so it is not tried again for the next card.
    if (!ids) ids = readFile(pciIds).value_or("");
    std::string name =
        pciName(*ids, static_cast<unsigned>(*vendor), static_cast<unsigned>(*device));
    if (name.empty()) {
      char s[16];
      // The masks hold each id to four digits, so the text is always nine characters and fits the
      // buffer.
      std::snprintf(s, sizeof s, "%04lx:%04lx", *vendor & 0xFFFF, *device & 0xFFFF);
      name = s;
    }
    // The adapter the firmware booted on wins at once, wherever it stands in the order; otherwise
    // the lowest numbered PCI card is used.
    if (readNumber(dev + "/boot_vga", 10).value_or(0) == 1) return name;
    if (fallback.empty()) fallback = name;
  }
  return fallback;
}

Obj tpmInfo(const MachineSources& src) {
  Obj t;
  t["present"] = false;
  std::string dir = src.sysRoot + "/class/tpm/tpm0";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return t;
  // Kernels before 5.6 have no tpm_version_major: the version is then unknown.
  unsigned long major = readNumber(dir + "/tpm_version_major", 10).value_or(0);
  t["present"] = true;
  t["version"] = TPMVersion(static_cast<uint32_t>(major));
  // Linux names no interface type or implementation revision.
  t["interface"] = 0;
  t["revision"] = 0;
  // The capability command is for TPM 2.0, so other or unknown versions are described without
  // opening the device.
  if (major != 2) return t;

  auto tpm = openTpm(src);
  if (!tpm.ok()) {
    t["error"] = tpm.status().message();
    return t;
  }
  auto r = (*tpm)->Transact(GetCapCmd(), std::chrono::steady_clock::now() + src.tpmTimeout);
  if (!r.ok()) {
    t["error"] = r.status().message();
    return t;
  }
  // An answer the TPM refused or that cannot be read is left out unreported.
  if (auto id = ParseGetCap(*r); id.ok()) {
    t["manufacturer"] = id->manufacturer;
    t["firmware"] = id->firmware;
  }
  return t;
}

Obj describe(const MachineSources& src) {
  try {
    auto env = [&](const char* name) {
      // Calling an empty std::function throws, which would replace the whole description with the
      // error object.
      return src.env ? src.env(name) : std::optional<std::string>();
    };
    Obj o;
    o["app_version"] = MV_APP_VERSION;
    o["computer"] = src.hostName;
    // Without a kernel release all three system keys are left out, even if os-release could be
    // read.
    if (src.kernelRelease) {
      std::string rel;
      for (const auto& p : src.osRelease)
        if (auto t = readFile(p)) {
          rel = *t;
          break;
        }
      o["windows_build"] = kernelBuild(*src.kernelRelease);
      o["windows"] = osReleaseValue(rel, "PRETTY_NAME");
      o["windows_release"] = osReleaseValue(rel, "VERSION_ID");
    }
    // Tests whether the variables are set, not their content: an empty SSH_CLIENT still counts as
    // remote.
    o["remote"] = env("XRDP_SESSION") || env("SSH_CONNECTION") || env("SSH_CLIENT");
    o["session"] = env("SESSIONNAME").value_or("");
    o["client"] = env("CLIENTNAME").value_or("");
    o["tpm"] = tpmInfo(src);
    o["gpu"] = gpuName(src.sysRoot, src.pciIds);
    return o;
  } catch (...) {
    // Starts from a fresh object, so nothing gathered before the fault is mixed with the error.
    Obj o;
    o["error"] = "panic";
    return o;
  }
}

std::string systemInfo() {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [] {
    Obj o;
    // describe catches its own faults; this also covers ThisMachine. An exception leaving
    // call_once would make the next call gather again.
    try {
      o = describe(ThisMachine());
    } catch (...) {
      o = Obj{{"error", "panic"}};
    }
    text = Text(o);
  });
  return text;
}

}  // namespace mv::sysinfo
