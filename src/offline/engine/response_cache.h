// Which panel reads are stored and under which key, and how the page may send
// a panel write (at once, queued, or never queued). The stored answers
// themselves are Engine::CachePut / CacheGet / CacheGetExact.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

// Larger answers are never stored: they would stall the page bridge.
constexpr size_t kMaxCachedBody = 6291456;  // 6 MiB

// Where a read is stored.
struct CacheKeyParts {
  std::string site;  // the shop id; empty for reads of no shop (/api/me)
  std::string path;  // the url before its "?"
  std::string key;   // path + "?" + the normalised query, or path alone
  bool operator==(const CacheKeyParts&) const = default;
};

// The cache key of a panel url (path with query); nullopt when the path may
// not be cached. The query is normalised: cache-busting keys dropped, pieces
// with ";" or bad escapes dropped, keys and then values sorted, re-encoded.
std::optional<CacheKeyParts> CacheKey(std::string_view url);

// A write that must never be queued: anything outside a shop, the shop
// itself, the online-only paths, and DELETE of a single product, category,
// warehouse, supplier or order.
bool OnlineOnly(std::string_view method, std::string_view url);

// After trimming white space, the text begins with "{" or "[".
bool looksJSON(std::string_view text);

}  // namespace mv
