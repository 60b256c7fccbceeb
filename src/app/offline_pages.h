// What the user sees instead of the panel when the service cannot be
// reached: the overlay script registered for every document, and the local
// offline page shown at start when nothing of the panel is stored offline.
#pragma once

#include <string>
#include <string_view>

namespace mv {

// The page-side intervals; tests drive them short.
struct OfflineTiming {
  int check_ms = 4000;        // overlay: time between checks
  int retry_ms = 3000;        // offline page: from one probe settling to the next
  int net_timeout_ms = 6000;  // mvNet: a probe that takes longer has failed
};

// The card's HTML for `lang` ("fa", "ar", anything else English): antenna,
// title, the two sentences, the blinking dot and the waiting text.
std::string offlineCardFor(std::string_view lang);

// The script text of mvOff() and mvNet() for the given service origin.
std::string offlineJS(std::string_view serviceOrigin, const OfflineTiming& t = {});

// The overlay script (one self-contained function), for every document.
std::string offlineInit(std::string_view serviceOrigin, const OfflineTiming& t = {});

// The offline page: a whole UTF-8 HTML document that shows the card after its
// first failed probe and opens `startUrl` on its first successful one.
std::string offlinePage(std::string_view startUrl, std::string_view serviceOrigin,
                        const OfflineTiming& t = {});

// Whether the panel's service worker left its storage in the web profile at
// `profileDir`: a registrations database under data/serviceworkers and a
// cache list under cache/CacheStorage. Names carry WebKit's format versions,
// so they are matched loosely. A true answer is written to the diagnostic
// log ("swCached: yes").
bool swCached(const std::string& profileDir);

}  // namespace mv
