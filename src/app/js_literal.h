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

// The script that calls page function `entry` ("__mvSync", "__mvApi.done")
// of window, when its first part exists, with the arguments of the JSON
// array `argsJson`: "window.__mvApi&&window.__mvApi.done(1,2)".
std::string entryScript(std::string_view entry, std::string_view argsJson);

// `text` with every occurrence of `marker` replaced by `value`.
std::string replaceAll(std::string text, std::string_view marker, std::string_view value);

}  // namespace mv
