#include "app/self_update.h"

#include <vector>

#include "app/relay_host.h"

namespace mv {

namespace {

std::vector<std::string_view> splitDots(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

// The part's decimal digits without leading zeros; empty (zero) when it is
// not all digits. Compared by length, then digit by digit, so a part of any
// length compares as its number: leading zeros or twenty digits included.
std::string_view partDigits(std::string_view p) {
  for (char c : p)
    if (c < '0' || c > '9') return {};
  while (!p.empty() && p.front() == '0') p.remove_prefix(1);
  return p;
}

}  // namespace

bool verNewer(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    std::string_view x = i < pa.size() ? partDigits(pa[i]) : "";
    std::string_view y = i < pb.size() ? partDigits(pb[i]) : "";
    if (x.size() != y.size()) return x.size() > y.size();
    if (x != y) return x > y;
  }
  return false;
}

bool updateVersionOK(std::string_view v) {
  auto parts = splitDots(v);
  if (parts.size() < 2 || parts.size() > 4) return false;
  for (std::string_view p : parts) {
    if (p.empty()) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string updateURL(std::string_view startOrigin, std::string_view path,
                      std::string_view version, int64_t unixSeconds) {
  return std::string(startOrigin) + std::string(path) + "?v=" + std::string(version) +
         "&t=" + std::to_string(unixSeconds);
}

Status checkUpdateFile(std::string_view data, std::string_view magic, std::string_view version) {
  if (data.size() < kUpdateMinBytes || !data.starts_with(magic) || version.empty() ||
      data.find(version) == std::string_view::npos)
    return Error(Code::kInvalid, "bad file");
  return Status::Ok();
}

std::string updateReadyScript(std::string_view status, std::string_view version) {
  return "window.mvUpdateReady&&window.mvUpdateReady(" + jsq(status) + "," + jsq(version) + ")";
}

Status swapIn(const std::string& exe, std::string_view data, const SwapFiles& fs) {
  const std::string fresh = exe + ".new", old = exe + ".old";
  if (Status s = fs.writeExecutable(fresh, data); !s.ok()) {
    fs.remove(fresh);  // a partial file is of no use to anyone
    return s;
  }
  fs.remove(old);
  if (Status s = fs.rename(exe, old); !s.ok()) {
    fs.remove(fresh);
    return s;
  }
  if (Status s = fs.rename(fresh, exe); !s.ok()) {
    fs.rename(old, exe).IgnoreError();
    return s;
  }
  return Status::Ok();
}

}  // namespace mv
