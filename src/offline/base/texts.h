// The localized texts that the engine's answers carry.
#pragma once

#include <string_view>

namespace mv {

// The ten answer messages of one language, numbered as in the docs.
struct Texts {
  std::string_view shift_closed;      // 1: register closed, open it first
  std::string_view needs_internet;    // 2: a read with nothing stored, a write that cannot be queued
  std::string_view invalid_input;     // 3: body is not a JSON object
  std::string_view cart_empty;        // 4: a sale without lines
  std::string_view saved_offline;     // 5: sale or cash movement answered locally
  std::string_view shift_opened_off;  // 6: shift opened locally
  std::string_view shift_closed_off;  // 7: shift closed locally
  std::string_view not_saved;         // 8: the local database refused a row
  std::string_view online_only;       // 9: a write that is never queued
  std::string_view queued;            // 10: a panel write queued
};

// "ar" gives Arabic, "en" English, anything else (upper case and empty
// included) Persian. The comparison is exact.
const Texts& texts(std::string_view lang);

}  // namespace mv
