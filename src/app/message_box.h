// Native error messages for the user.
#pragma once

#include <string_view>

namespace mv {

// A modal error dialog with no parent window, storeWord() as its title and
// `message` as its text; returns when it is dismissed. When no display can
// be opened the message goes to standard error instead.
void msgBox(std::string_view message);

}  // namespace mv
