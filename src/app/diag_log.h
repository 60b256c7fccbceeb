// The diagnostic log: <data folder>/diag.txt, one dated line per event,
// started over once it grows past 64 KiB. Never fails visibly.
#pragma once

#include <string>
#include <string_view>

namespace mv {

// The largest log that is still appended to; a bigger one is deleted first.
inline constexpr long kDiagLogMaxBytes = 65536;

// Appends "YYYY-MM-DD HH:MM:SS v<version> <message>\n" (local time) to `path`,
// deleting the file first when it is larger than kDiagLogMaxBytes. A file that
// cannot be opened loses the line.
void diagLogTo(const std::string& path, std::string_view message);

// diagLogTo(dataFolder() + "/diag.txt", message).
void diagLog(std::string_view message);

}  // namespace mv
