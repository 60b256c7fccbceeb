// CacheKey on any url: the key of a key is itself (site, path and key), the
// key begins with the path, and a shop read is filed under its shop.
#include "fuzz_check.h"
#include "offline/engine/response_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = mv::fuzz::textOf(data, size);
  std::optional<mv::CacheKeyParts> k = mv::CacheKey(in);
  if (!k) return 0;
  MV_REQUIRE(k->key.starts_with(k->path));
  MV_REQUIRE(in.starts_with(k->path));
  MV_REQUIRE(k->site.empty() || (k->site.size() == 24 && k->path.starts_with("/api/store/" + k->site)));
  std::optional<mv::CacheKeyParts> again = mv::CacheKey(k->key);
  MV_REQUIRE(again && *again == *k);
  return 0;
}
