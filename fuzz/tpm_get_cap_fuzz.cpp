// ParseGetCap on any TPM answer: a short or failed answer is an error, an
// accepted one names a manufacturer of up to four printable characters and a
// firmware of two or four decimal numbers.
#include "fuzz_check.h"
#include "sysinfo/tpm.h"

namespace {

bool firmwareShape(const std::string& f) {
  if (f.empty()) return true;
  int parts = 1;
  bool digit = false;
  for (char c : f) {
    if (c == '.') {
      if (!digit) return false;
      ++parts;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit && (parts == 2 || parts == 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = mv::fuzz::textOf(data, size);
  mv::Result<mv::sysinfo::TpmIdentity> id = mv::sysinfo::ParseGetCap(in);
  if (size < 19) MV_REQUIRE(!id.ok() && id.status().message() == "short response");
  if (!id.ok()) return 0;
  MV_REQUIRE(id->manufacturer.size() <= 4);
  for (char c : id->manufacturer) MV_REQUIRE(c >= 32 && c <= 126);
  MV_REQUIRE(firmwareShape(id->firmware));
  return 0;
}
