// Links the panel opens outside the app, in the user's default browser.
#pragma once

#include <string_view>

#include "offline/base/status.h"

namespace mv {

// Ok for URLs beginning with "https://" or "http://" (exact, lower case);
// kInvalid "invalid argument" for anything else.
Status checkExternalUrl(std::string_view url);

// After checkExternalUrl, hands the URL to the desktop's default handler (no
// shell involved); whether a browser really opened is not known and not
// reported. Errors: only those of checkExternalUrl.
Status openExternal(std::string_view url);

}  // namespace mv
