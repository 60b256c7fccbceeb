// PNG pictures decoded to plain RGBA (libpng).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "offline/base/status.h"

namespace mv {

// 8-bit RGBA, not premultiplied, rows top to bottom without padding.
struct RgbaPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Bytes that do not start like a PNG.
inline constexpr const char* kUnknownImageFormat = "unknown image format";
// A picture with a side over the caller's limit.
inline constexpr const char* kPictureTooLarge = "picture too large";

// Decodes `bytes` as a PNG, copying its pixels as they are (palette and grey
// expanded, 16-bit samples cut to their high byte, no gamma applied).
// Errors: kInvalid kUnknownImageFormat for anything that is not a PNG, the
// decoder's message ("png: ...") for a damaged one, and kInvalid
// kPictureTooLarge when a side exceeds `maxSide` or the pixels would take
// more than `maxBytes` (checked before the pixels are read, so that a small
// file cannot claim a huge picture).
Result<RgbaPicture> decodePng(std::string_view bytes, int maxSide,
                              size_t maxBytes = size_t(256) << 20);

}  // namespace mv
