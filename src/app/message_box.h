// Native error messages for the user.
#pragma once

#include <string_view>

namespace mv {

// A modal error dialog with no parent window, storeWord() as its title and
// `message` as its text; returns when it is dismissed. The message also goes
// to standard error (only there when no display can be opened).
void msgBox(std::string_view message);

}  // namespace mv
