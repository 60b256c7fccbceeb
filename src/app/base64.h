// Standard Base64 (RFC 4648 alphabet with "=" padding), strictly.
#pragma once

#include <string>
#include <string_view>

#include "offline/base/status.h"

namespace mv {

// The bytes `text` encodes. Line breaks (CR, LF) are skipped; anything else
// outside the alphabet, missing or misplaced padding, or a trailing partial
// group is kInvalid "illegal base64 data at input byte N", N counting from 0.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace mv
