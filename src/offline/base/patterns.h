// The regular expressions the engine shares, compiled once (RE2 syntax:
// linear time even on multi-megabyte cached bodies).
#pragma once

#include <re2/re2.h>

#include <set>
#include <string>

namespace mv {

struct Patterns {
  RE2 serverID;      // a server id: 24 lower-case hexadecimal digits
  RE2 cacheable;     // paths whose GET answers may be cached
  RE2 neverCached;   // ... except these (a prefix match)
  RE2 shopPath;      // a shop path: 1 the shop id, 2 the rest
  RE2 onlineOnly;    // shop-relative paths whose writes are never queued
  RE2 singleDelete;  // single records whose DELETE is never queued
  RE2 storeFiles;    // image addresses inside cached answers
  RE2 clientRef;     // a client reference offered by the page
  RE2 panelReq;      // a panel request: 1 the shop id, 2 the endpoint, 3 "?query"
  // Query keys never part of a cache key (cache busters).
  std::set<std::string, std::less<>> droppedKeys;
};

// The patterns, compiled on first use (thread-safe).
const Patterns& patterns();

}  // namespace mv
