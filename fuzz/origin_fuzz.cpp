// The origin checks on any url and service origin (cut at the first line
// feed): what ParseUrl gives is well-formed, a url hostOKFor passes names the
// domain or a host under it, the start origin is the service's or passes it,
// and a document origin isServiceDocOrigin accepts is the service host or one
// label under it, with nothing after the host and port.
#include "app/origin.h"
#include "fuzz_check.h"

namespace {

bool underDomain(const std::string& host, const std::string& domain) {
  return host == domain || (host.size() > domain.size() + 1 && host.ends_with("." + domain));
}

void requireWellFormed(const mv::UrlParts& u) {
  MV_REQUIRE(!u.scheme.empty() && !u.host.empty());
  for (char c : u.scheme) MV_REQUIRE(!(c >= 'A' && c <= 'Z'));
  for (char c : u.host) {
    MV_REQUIRE(!(c >= 'A' && c <= 'Z'));
    MV_REQUIRE(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
    MV_REQUIRE(c != '/' && c != '?' && c != '#' && c != '\\' && c != '@');
  }
  for (char c : u.port) MV_REQUIRE(c >= '0' && c <= '9');
  MV_REQUIRE(u.path.find_first_of("?#") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> p = mv::fuzz::pieces(mv::fuzz::textOf(data, size), '\n', 2);
  std::string_view url = p[0];
  std::string_view service = p.size() > 1 ? p[1] : "https://shop.example:8443";

  std::optional<mv::UrlParts> u = mv::ParseUrl(url);
  if (u) requireWellFormed(*u);
  std::optional<mv::UrlParts> s = mv::ParseUrl(service);
  if (!s) return 0;
  requireWellFormed(*s);

  if (mv::hostOKFor(url, s->host)) {
    std::optional<mv::UrlParts> t = mv::ParseUrl(mv::trimSpace(url));
    MV_REQUIRE(t && t->scheme == "https" && underDomain(t->host, s->host));
  }

  const std::string start = mv::startOriginFor(url, service);
  if (start != service) {
    std::optional<mv::UrlParts> t = mv::ParseUrl(start), from = mv::ParseUrl(mv::trimSpace(url));
    MV_REQUIRE(t && from && t->host == from->host && t->port == from->port && t->path.empty());
    MV_REQUIRE(mv::hostOKFor(start, s->host));
  }

  const bool doc = mv::isServiceDocOrigin(url, service);
  MV_REQUIRE(mv::isPanelPage(url, "/store", service) == doc);
  MV_REQUIRE(!mv::isPanelPage(url, "/store/", service));
  if (doc) {
    MV_REQUIRE(s->scheme == "https" && u && u->scheme == "https");
    MV_REQUIRE(url.starts_with("https://") && u->path.empty());
    MV_REQUIRE(url.find_first_of("@/?#\\", 8) == std::string_view::npos);
    MV_REQUIRE(underDomain(u->host, s->host));
    MV_REQUIRE(mv::hostOKFor(url, s->host));
  }
  return 0;
}
