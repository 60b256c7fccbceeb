// The window icon sent by the panel (mvSetIcon).
#pragma once

#include <string_view>

#include "app/binding.h"
#include "app/png_decode.h"

namespace mv {

// Largest icon side accepted.
inline constexpr int kMaxIconSide = 256;

// The picture in `base64` (standard Base64 of a PNG, no data-URL prefix).
// Errors, checked in this order: the Base64 decoder's message, the picture
// decoder's (kUnknownImageFormat for anything but PNG), "bad icon size" for
// a side of 0 or over 256.
Result<RgbaPicture> iconPicture(std::string_view base64);

// Sets the window's icon from `base64`; on an error (as iconPicture) the
// icon is unchanged.
Status setWindowIcon(Browser& b, std::string_view base64);

}  // namespace mv
