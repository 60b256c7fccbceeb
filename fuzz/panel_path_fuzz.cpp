// ParsePanelPath on any path: an accepted request has a shop id and an
// endpoint of the allowed characters, and the path written back from it
// (endpoint and escaped query) parses to the same request.
#include "fuzz_check.h"
#include "offline/base/url_query.h"
#include "offline/engine/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = mv::fuzz::textOf(data, size);
  std::optional<mv::PanelReq> r = mv::ParsePanelPath(in);
  (void)mv::OpKind("POST", in);
  if (!r) return 0;

  MV_REQUIRE(r->SiteID.size() == 24);
  for (char c : r->SiteID) MV_REQUIRE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  MV_REQUIRE(!r->Endpoint.empty() && r->Endpoint[0] == '/');
  for (char c : r->Endpoint) {
    MV_REQUIRE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '_' || c == '-');
  }
  MV_REQUIRE(in.starts_with("/api/store/" + r->SiteID));

  std::string path = "/api/store/" + r->SiteID + r->Endpoint;
  char sep = '?';
  for (const auto& [k, v] : r->Query) {
    path += sep;
    path += mv::QueryEscape(k) + "=" + mv::QueryEscape(v);
    sep = '&';
  }
  std::optional<mv::PanelReq> again = mv::ParsePanelPath(path);
  MV_REQUIRE(again && *again == *r);
  return 0;
}
