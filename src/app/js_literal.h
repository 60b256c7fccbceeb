// Texts placed inside page scripts.
#pragma once

#include <string>
#include <string_view>

namespace mv {

// `s` as a single-quoted script literal: '\' doubled, "'" escaped, line feed
// as \n, carriage return dropped, '<' as \x3c (so "</script>" cannot end an
// inline script), NUL as \x00, bytes that are not UTF-8 as U+FFFD (one per
// maximal invalid part), wrapped in single quotes.
std::string jsStr(std::string_view s);

// `text` with every occurrence of `marker` replaced by `value`.
std::string replaceAll(std::string text, std::string_view marker, std::string_view value);

}  // namespace mv
