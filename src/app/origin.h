// The service origin and the tests made against it: which URLs belong to the
// service (mvHostOK), which page origins are the service's own documents, and
// the origin the start-up probe talks to.
//
// The service origin is the build setting MV_SERVICE_ORIGIN unless the
// environment variable MORVANE_SERVICE_ORIGIN overrides it (development and
// tests). When the configured origin carries a port, that port is part of
// every page-origin test; mvHostOK ignores ports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mv {

// The parts of an absolute URL that the origin tests look at.
struct UrlParts {
  std::string scheme;  // lower-cased, without ':'
  std::string host;    // lower-cased, IPv6 literals keep their brackets
  std::string port;    // digits only; empty when the URL has none
  std::string path;    // from the first '/' after the authority up to '?' or '#'
};

// The URL split into its parts; nullopt when it is not "<scheme>://<host>...".
std::optional<UrlParts> ParseUrl(std::string_view url);

// The service origin in use: MORVANE_SERVICE_ORIGIN when set and not empty,
// else the build setting; a trailing '/' is dropped.
std::string serviceOrigin();
// The host of serviceOrigin(), lower-cased, without port.
std::string serviceDomain();

// True when `url`, trimmed, is an https URL (scheme case ignored) whose host is
// `domain` or ends with "." + `domain`. Ports are ignored.
bool hostOKFor(std::string_view url, std::string_view domain);
// hostOKFor(url, serviceDomain()).
bool mvHostOK(std::string_view url);

// "https://" + host[:port] of `startUrl` when it parses and passes
// hostOKFor(url, host of `service`); otherwise `service`.
std::string startOriginFor(std::string_view startUrl, std::string_view service);

// True when a document origin (as location.origin gives it) is `service`
// itself or `service` with one label of [a-z0-9-] before its host: https, the
// same port as `service` (none when `service` has none), nothing else.
bool isServiceDocOrigin(std::string_view docOrigin, std::string_view service);

// The panel page test: isServiceDocOrigin(docOrigin, service) and the path is
// exactly "/store".
bool isPanelPage(std::string_view docOrigin, std::string_view path, std::string_view service);

// Text with ASCII white space removed at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace mv
