// The page shown instead of the web engine's own one-line error page when
// the window's page cannot be loaded.
#pragma once

#include <string>
#include <string_view>

namespace mv {

// A whole UTF-8 HTML document in `lang` ("fa", "ar", anything else English):
// what went wrong in plain words (a refused certificate when `tls`, else a
// page that could not be loaded), the address `url`, the engine's `reason`,
// and a button that opens `url` again. Every text is placed as text.
std::string loadErrorPage(std::string_view lang, std::string_view url, std::string_view reason,
                          bool tls);

}  // namespace mv
