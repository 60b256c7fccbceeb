// TPM2_GetCapability as the TPM 2.0 Library (Parts 2 and 3) lays it out:
// every field big-endian, the response's properties as (property, value)
// pairs of 32-bit words.
#include "sysinfo/tpm.h"

#include <cstdio>
#include <map>

namespace mv::sysinfo {

namespace {

// Builds one fixed query and turns the bytes of its answer into two display texts. The writers
// append to a string and the reader takes offsets, so no state is shared between the calls. Pairs
// are gathered in a map before use, so their order in the response does not matter, and a missing
// property leaves its text empty instead of failing.
constexpr uint16_t kStNoSessions = 0x8001;
constexpr uint32_t kCcGetCapability = 0x0000017A;
constexpr uint32_t kCapTpmProperties = 0x00000006;
constexpr uint32_t kPtManufacturer = 0x00000105;
constexpr uint32_t kPtFirmware1 = 0x0000010B;
constexpr uint32_t kPtFirmware2 = 0x0000010C;
constexpr uint32_t kPropertyCount = 8;  // 0x105 .. 0x10C
// The tag's 2 bytes plus five 32-bit words; GetCapCmd writes it into the header, so it must change
// with the fields there.
constexpr size_t kCommandSize = 22;

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Does no bounds check: the caller makes sure that at + 4 bytes exist. The unsigned char step
// keeps bytes from 0x80 up from sign-extending.
uint32_t get32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// High half first, both in decimal: 0x00070055 gives "7.85".
std::string halves(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "%u.%u", v >> 16, v & 0xFFFF);
  return s;
}

}  // namespace

std::string GetCapCmd() {
  std::string c;
  put16(c, kStNoSessions);
  put32(c, kCommandSize);
  put32(c, kCcGetCapability);
  put32(c, kCapTpmProperties);
  put32(c, kPtManufacturer);
  put32(c, kPropertyCount);
  return c;
}

Result<TpmIdentity> ParseGetCap(std::string_view r) {
  // tag(2) responseSize(4) responseCode(4) moreData(1) capability(4) count(4)
  if (r.size() < 19) return Error(Code::kInvalid, "short response");
  if (uint32_t rc = get32(r, 6); rc != 0) {
    char s[32];
    std::snprintf(s, sizeof s, "tpm rc 0x%x", rc);
    return Error(Code::kUnavailable, s);
  }
  std::map<uint32_t, uint32_t> props;
  uint32_t count = get32(r, 15);
  // The subtraction cannot wrap: at starts within the checked 19 bytes and moves on by 8 only when
  // 8 remain. A count of 8 in a 35-byte response thus reads two pairs.
  for (size_t at = 19; count > 0 && r.size() - at >= 8; at += 8, --count)
    props[get32(r, at)] = get32(r, at + 4);

  TpmIdentity id;
  if (auto m = props.find(kPtManufacturer); m != props.end()) {
    // Top byte first, unprintable bytes dropped, then trailing spaces: 0x41422000 becomes "AB".
    for (int shift = 24; shift >= 0; shift -= 8) {
      char c = static_cast<char>((m->second >> shift) & 0xFF);
      if (c >= 32 && c <= 126) id.manufacturer.push_back(c);
    }
    while (!id.manufacturer.empty() && id.manufacturer.back() == ' ') id.manufacturer.pop_back();
  }
  if (auto f1 = props.find(kPtFirmware1); f1 != props.end()) {
    id.firmware = halves(f1->second);
    // The second word only extends the first; alone it leaves firmware empty.
    if (auto f2 = props.find(kPtFirmware2); f2 != props.end())
      id.firmware += "." + halves(f2->second);
  }
  return id;
}

std::string TPMVersion(uint32_t version) {
  if (version == 1) return "1.2";
  if (version == 2) return "2.0";
  return "";
}

}  // namespace mv::sysinfo
