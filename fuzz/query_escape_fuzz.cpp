// The URL query escapes: any bytes escape to the plain alphabet and unescape
// back to themselves; any text that unescapes escapes back to the same bytes.
#include "fuzz_check.h"
#include "offline/base/url_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = mv::fuzz::textOf(data, size);
  const std::string e = mv::QueryEscape(in);
  for (char c : e) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '%';
    MV_REQUIRE(plain);
  }
  std::optional<std::string> back = mv::QueryUnescape(e);
  MV_REQUIRE(back && *back == in);

  if (std::optional<std::string> u = mv::QueryUnescape(in)) {
    MV_REQUIRE(u->size() <= in.size());
    std::optional<std::string> again = mv::QueryUnescape(mv::QueryEscape(*u));
    MV_REQUIRE(again && *again == *u);
  } else {
    MV_REQUIRE(in.find('%') != std::string_view::npos);
  }
  return 0;
}
