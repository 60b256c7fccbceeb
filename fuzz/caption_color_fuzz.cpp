// colorRef on any text: a colour it accepts is six hexadecimal digits whose
// "#RRGGBB" form reads as the same COLORREF, and the caption colours agree.
#include <cstdio>

#include "app/caption.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = mv::fuzz::textOf(data, size);
  std::optional<uint32_t> c = mv::colorRef(in);
  std::optional<mv::CaptionColors> colors = mv::captionColorsFor(in);
  MV_REQUIRE(c.has_value() == colors.has_value());
  if (!c) return 0;
  MV_REQUIRE(*c <= 0xFFFFFF);
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02X%02X%02X", *c & 0xFF, *c >> 8 & 0xFF, *c >> 16 & 0xFF);
  MV_REQUIRE(mv::colorRef(hex) == c);
  MV_REQUIRE(mv::colorRef(hex + 1) == c);
  const uint32_t rgb = (*c & 0xFF) << 16 | (*c & 0xFF00) | (*c >> 16 & 0xFF);
  MV_REQUIRE(colors->background == rgb);
  MV_REQUIRE(colors->text == (mv::blackTextOn(*c) ? 0x000000u : 0xFFFFFFu));
  return 0;
}
