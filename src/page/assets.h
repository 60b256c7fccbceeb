// Page scripts and pages embedded from src/page at build time.
#pragma once
#include <string_view>

namespace mv::page {

// Returns the bytes of the file `name` (e.g. "interceptor.js") from src/page,
// or an empty view when there is no such file.
std::string_view Asset(std::string_view name);

}  // namespace mv::page
