// Parsing of the panel API calls that the page hands to the engine.
// (Engine::Handle, in routing.cpp, decides how each is answered.)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

// A parsed panel request of one shop.
struct PanelReq {
  std::string SiteID;                        // 24 lower-case hexadecimal digits
  std::string Endpoint;                      // the rest after the shop id, from "/"; "/" when none
  std::map<std::string, std::string> Query;  // decoded; a later repetition wins
  bool operator==(const PanelReq&) const = default;
};

// The request of "/api/store/<site>[/endpoint][?query]"; nullopt for any
// other path, and for endpoints with characters beyond letters, digits, "/",
// "_" and "-". A query part that does not decode is used as written.
std::optional<PanelReq> ParsePanelPath(std::string_view path);

// The register operation kind of a write ("sale", "cash", "cash_undo",
// "shift_open", "shift_close"); empty for anything that is not one.
std::string OpKind(std::string_view method, std::string_view endpoint);

}  // namespace mv
