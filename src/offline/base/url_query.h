// URL query components as browsers write them: "+" is a space, "%XX" a byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mv {

// The component decoded; nullopt when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view s);
// The component encoded: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

}  // namespace mv
