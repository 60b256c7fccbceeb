/*
 * Parses a colour text, derives the matching text colour, hands both to the browser and keeps
 * caption.txt in step. Setting and loading both go through captionColorsFor, so a stored text is
 * checked again when read. Parsing yields red in the low byte, while CaptionColors takes red in
 * the high one.
 */
#include "app/caption.h"

#include <unistd.h>


#include "app/origin.h"
#include "app/start_page.h"
#include "app/startup_hooks.h"

namespace mv {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Swaps the outer bytes and drops the top one, so it is its own inverse: 0x112233 becomes 0x332211
// and back.
uint32_t rgbOf(uint32_t colorRef) {
  return (colorRef & 0xFF) << 16 | (colorRef & 0xFF00) | (colorRef >> 16 & 0xFF);
}

}  // namespace

std::optional<uint32_t> colorRef(std::string_view text) {
  text = trimSpace(text);
  if (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  uint32_t rgb = 0;
  for (char c : text) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    rgb = rgb << 4 | uint32_t(d);
  }
  return rgbOf(rgb);  // the same swap turns 0xRRGGBB into 0x00BBGGRR
}

bool blackTextOn(uint32_t c) {
  double r = c & 0xFF, g = c >> 8 & 0xFF, b = c >> 16 & 0xFF;
  // Pure red weighs about 76 and gets white text; yellow weighs about 226 and gets black.
  return 0.299 * r + 0.587 * g + 0.114 * b > 160;
}

std::optional<CaptionColors> captionColorsFor(std::string_view text) {
  auto c = colorRef(text);
  if (!c) return std::nullopt;
  return CaptionColors{rgbOf(*c), blackTextOn(*c) ? 0x000000u : 0xFFFFFFu};
}

Status setCaption(Browser& b, const std::string& dataDir, std::string_view text) {
  auto colors = captionColorsFor(text);
  // Runs before the file is touched, so a failed write still leaves the new colour showing.
  b.setCaptionColors(colors);
  std::string path = dataDir + "/caption.txt";
  if (!colors) {
    ::unlink(path.c_str());
    return Status::Ok();
  }
  return writeWholeFile(path, trimSpace(text));
}

void loadCaption(Browser& b, const std::string& dataDir) {
  if (std::optional<std::string> text = readWholeFile(dataDir + "/caption.txt"))
    b.setCaptionColors(captionColorsFor(*text));
}

}  // namespace mv
