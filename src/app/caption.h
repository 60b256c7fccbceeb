// The title bar's colour chosen by the panel (mvSetCaption), remembered in
// caption.txt in the data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/binding.h"

namespace mv {

// A caption colour: white space trimmed, one optional "#", then exactly six
// hexadecimal digits RRGGBB. The result is the COLORREF 0x00BBGGRR; none for
// anything else.
std::optional<uint32_t> colorRef(std::string_view text);

// True when text on the COLORREF `c` should be black: the luminance
// 0.299 R + 0.587 G + 0.114 B is above 160 (exactly 160 gives white).
bool blackTextOn(uint32_t c);

// The colours for `text`: the caption and its text colour as 0xRRGGBB, or
// none (the theme's colours) when `text` is not a caption colour.
std::optional<CaptionColors> captionColorsFor(std::string_view text);

// Applies `text`; a valid colour is written trimmed, without a line end, to
// <dataDir>/caption.txt (private), anything else resets the colours and
// deletes the file. Errors: only the write's.
Status setCaption(Browser& b, const std::string& dataDir, std::string_view text);

// loadCaption (startup_hooks.h): applies caption.txt's content when it can
// be read; changes nothing otherwise.

}  // namespace mv
