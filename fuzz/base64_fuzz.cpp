// The Base64 decoder on any text: what it accepts has the length its groups
// give and encodes back to a text that decodes the same; what it refuses is
// refused with the position of a byte of the text.
#include "app/base64.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = mv::fuzz::textOf(data, size);
  mv::Result<std::string> bytes = mv::decodeBase64(in);
  if (!bytes.ok()) {
    const std::string m = bytes.status().message();
    const std::string prefix = "illegal base64 data at input byte ";
    MV_REQUIRE(m.starts_with(prefix));
    MV_REQUIRE(std::stoull(m.substr(prefix.size())) <= in.size());
    return 0;
  }
  std::string plain;
  for (char c : in)
    if (c != '\r' && c != '\n') plain += c;
  MV_REQUIRE(plain.size() % 4 == 0);
  size_t pad = plain.ends_with("==") ? 2 : plain.ends_with("=") ? 1 : 0;
  MV_REQUIRE(bytes->size() == plain.size() / 4 * 3 - pad);
  const std::string again = mv::fuzz::base64(*bytes);
  MV_REQUIRE(again.size() == plain.size());
  mv::Result<std::string> back = mv::decodeBase64(again);
  MV_REQUIRE(back.ok() && *back == *bytes);
  return 0;
}
