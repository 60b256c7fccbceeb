// Origin tests of the shell. Kept free of any URL library: the rules are few
// and exact, and the page-side twin of isServiceDocOrigin (in the overlay
// script) must match them character for character.
#include "app/origin.h"

#include <cstdlib>

namespace mv {

namespace {

// Changes ASCII letters only, whatever the locale; bytes of non-ASCII text stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Refusing the dot is what holds isServiceDocOrigin to a single label; upper case is refused as
// well.
bool isLabel(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// A port as location.origin shows it: the scheme's default port is left out.
std::string shownPort(const UrlParts& u) {
  if (u.scheme == "https" && u.port == "443") return "";
  if (u.scheme == "http" && u.port == "80") return "";
  return u.port;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. Text of white space alone
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<UrlParts> ParseUrl(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  // The first character must be a letter; digits, '+', '-' and '.' may follow. "shop.example:8443"
  // passes this loop with "shop.example" as its scheme and fails at the "//" test.
  for (size_t i = 0; i < colon; i++) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  UrlParts u;
  u.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // Browsers end the authority of an http(s) address at a back-slash too, so
  // "https://evil.example\@shop.example/" names evil.example: split the
  // same way, or such an address would pass as one of ours.
  size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  // The cast matters where char is signed: bytes of non-ASCII text would be negative there and be
  // refused as control characters.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  // substr throws when its start is past the end, so a URL that stops after the authority needs
  // its own case.
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  // An IPv6 literal has colons of its own, so its port is looked for only after the bracket:
  // "[::1]:8080" gives "[::1]" and "8080".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  // This also refuses a second colon, since "a:b:1" leaves "b:1" as the port. A colon with nothing
  // after it counts as no port.
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  u.host = lower(host);
  u.port = std::string(port);
  size_t q = tail.find_first_of("?#");
  u.path = std::string(tail.substr(0, q));
  return u;
}

std::string serviceOrigin() {
  const char* env = std::getenv("MORVANE_SERVICE_ORIGIN");
  // An empty variable counts as unset. All trailing slashes go, because page origins are compared
  // without one.
  std::string o = (env && *env) ? env : MV_SERVICE_ORIGIN;
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

std::string serviceDomain() {
  auto u = ParseUrl(serviceOrigin());
  // An origin that does not parse gives an empty domain, which hostOKFor refuses for every URL.
  return u ? u->host : std::string();
}

bool hostOKFor(std::string_view url, std::string_view domain) {
  auto u = ParseUrl(trimSpace(url));
  if (!u || u->scheme != "https" || domain.empty()) return false;
  std::string d = lower(domain);
  if (u->host == d) return true;
  // The character before the domain must be a dot: for "shop.example", "pos.shop.example" passes
  // and "myshop.example" does not. The size test comes first so that the index stays in range and
  // something stands before the dot.
  return u->host.size() > d.size() + 1 && u->host.ends_with(d) &&
         u->host[u->host.size() - d.size() - 1] == '.';
}

bool mvHostOK(std::string_view url) { return hostOKFor(url, serviceDomain()); }

std::string startOriginFor(std::string_view startUrl, std::string_view service) {
  auto s = ParseUrl(service);
  auto u = ParseUrl(trimSpace(startUrl));
  if (!s || !u || !hostOKFor(startUrl, s->host)) return std::string(service);
  // hostOKFor has already required https, so the scheme can be written out. The port is the start
  // URL's, not the service's.
  return "https://" + u->host + (u->port.empty() ? "" : ":" + u->port);
}

// `docOrigin` is compared byte for byte instead of being parsed, so user info, a path or an
// upper-case host makes it fail.
bool isServiceDocOrigin(std::string_view docOrigin, std::string_view service) {
  auto s = ParseUrl(service);
  if (!s || s->scheme != "https") return false;
  std::string_view o = docOrigin;
  if (!o.starts_with("https://")) return false;
  o.remove_prefix(8);
  std::string port = shownPort(*s);
  std::string suffix = s->host + (port.empty() ? "" : ":" + port);
  if (o == suffix) return true;
  if (o.size() <= suffix.size() + 1 || !o.ends_with(suffix)) return false;
  std::string_view label = o.substr(0, o.size() - suffix.size());
  if (label.back() != '.') return false;
  return isLabel(label.substr(0, label.size() - 1));
}

bool isPanelPage(std::string_view docOrigin, std::string_view path, std::string_view service) {
  return path == "/store" && isServiceDocOrigin(docOrigin, service);
}

}  // namespace mv
