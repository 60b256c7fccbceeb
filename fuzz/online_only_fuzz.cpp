// OnlineOnly on any method and url (the first byte picks the method): the
// query never matters, anything outside a shop is never queued, and DELETE
// is never more queueable than another write of the same url.
#include "fuzz_check.h"
#include "offline/engine/response_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"POST", "PUT", "PATCH", "DELETE", "GET"};
  const char* method = kMethods[data[0] % 5];
  std::string_view url = mv::fuzz::textOf(data + 1, size - 1);
  const bool only = mv::OnlineOnly(method, url);
  std::string_view path = url.substr(0, url.find('?'));
  MV_REQUIRE(mv::OnlineOnly(method, path) == only);
  MV_REQUIRE(mv::OnlineOnly(method, std::string(path) + "?x=1&token=2") == only);
  if (!path.starts_with("/api/store/")) MV_REQUIRE(only);
  if (only && std::string_view(method) != "DELETE") MV_REQUIRE(mv::OnlineOnly("DELETE", url));
  // A queued write belongs to one shop: "/api/store/<24 digits>/...".
  if (!only) MV_REQUIRE(path.size() > 35 && path[35] == '/');
  return 0;
}
