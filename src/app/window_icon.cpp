/*
 * Turns Base64 text into a size-checked picture and hands it to the browser window only once every
 * step has succeeded.
 */
#include "app/window_icon.h"

#include "app/base64.h"

namespace mv {

Result<RgbaPicture> iconPicture(std::string_view base64) {
  auto bytes = decodeBase64(base64);
  if (!bytes.ok()) return bytes.status();
  auto pic = decodePng(*bytes, kMaxIconSide);
  // Matched by message text, so an oversized picture gives the same error as an empty one.
  if (!pic.ok() && pic.status().message() == kPictureTooLarge)
    return Error(Code::kInvalid, "bad icon size");
  if (!pic.ok()) return pic.status();
  if (pic->width <= 0 || pic->height <= 0) return Error(Code::kInvalid, "bad icon size");
  return pic;
}

Status setWindowIcon(Browser& b, std::string_view base64) {
  auto pic = iconPicture(base64);
  if (!pic.ok()) return pic.status();
  b.setIcon(*pic);
  return Status::Ok();
}

}  // namespace mv
