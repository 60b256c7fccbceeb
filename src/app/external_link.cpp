/*
 * Admits a URL by its scheme prefix alone; the rest is not examined.
 */
#include "app/external_link.h"

namespace mv {

Status checkExternalUrl(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return Status::Ok();
  return Error(Code::kInvalid, "invalid argument");
}

}  // namespace mv
