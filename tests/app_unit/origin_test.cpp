/*
 * Checks how web addresses are matched against the configured service, from a loose host test on a
 * whole URL to an exact test on a document's origin. The first three tests hand the service in as
 * an argument, so they are plain tables of inputs and answers. The last one goes through the
 * process environment, which outlives a test, so it sets and clears the variable around its
 * checks.
 */
#include "app/origin.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mv {
namespace {

// A host passes if it equals the domain or ends in a dot plus the domain: a.b.c.shop.example does,
// while evilshop.example merely shares the letters. Port and user name play no part, and blanks
// are tolerated around the address but not inside it.
TEST(HostOK, ServiceHostsOnlyOverHttps) {
  // A backslash ends the host just as a slash does, as in browsers: evil.example\@shop.example has
  // the host evil.example, and shop.example\x has the host shop.example.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://shop.example/store", true},
      {"HTTPS://SHOP.EXAMPLE/store", true},
      {"  https://shop.example/store\n", true},
      {"https://a.b.c.shop.example/x", true},
      {"https://shop.example:8443/store", true},
      {"https://user@shop.example/", true},
      {"https://evilshop.example/store", false},
      {"https://shop.example.evil.com/", false},
      {"http://shop.example/store", false},
      {"shop.example/store", false},
      {"https:///store", false},
      {"https://evil.example\\@shop.example/store", false},
      {"https://shop.example\\x", true},
      {"https://sh op.example/", false},
      {"https://shop.example\t/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostOKFor(c.url, "shop.example"), c.ok) << c.url;
}

// Scheme, host and port survive; path and query are dropped. The port need not be the service's,
// and one left out is not filled in. A foreign host and unparsable text both fall back to the
// service origin.
TEST(StartOrigin, FromAServiceStartUrlElseTheService) {
  const char* service = "https://localhost:8443";
  EXPECT_EQ(startOriginFor("https://shop1.localhost:9000/store?x", service),
            "https://shop1.localhost:9000");
  EXPECT_EQ(startOriginFor("https://localhost/store", service), "https://localhost");
  EXPECT_EQ(startOriginFor("https://other.example/store", service), service);
  EXPECT_EQ(startOriginFor("not a url", service), service);
}

// The origin is compared as a browser writes it, with no trimming or change of case. Besides
// equality, one extra lower-case label before the service's host is accepted.
TEST(ServiceDocOrigin, PortIsPartOfTheTest) {
  struct Case {
    const char* origin;
    const char* service;
    bool ok;
  } cases[] = {
      {"https://localhost:8443", "https://localhost:8443", true},
      {"https://shop-1.localhost:8443", "https://localhost:8443", true},
      {"https://localhost", "https://localhost:8443", false},
      {"https://localhost:9443", "https://localhost:8443", false},
      {"https://a.b.localhost:8443", "https://localhost:8443", false},
      {"https://Shop.localhost:8443", "https://localhost:8443", false},
      {"https://.localhost:8443", "https://localhost:8443", false},
      {"https://shop.example", "https://shop.example", true},
      {"https://x.shop.example", "https://shop.example", true},
      {"https://shop.example:443", "https://shop.example", false},
      {"https://shop.example", "https://shop.example:443", true},  // default port not shown
      {"https://shop.example:8443", "https://shop.example", false},
      {"http://shop.example", "http://shop.example", false},
      {"null", "https://shop.example", false},
      {"https://evilshop.example", "https://shop.example", false},
      // What a hostile document's origin might look like: never ours.
      {"https://localhost:8443/", "https://localhost:8443", false},
      {"https://localhost:8443 ", "https://localhost:8443", false},
      {"HTTPS://localhost:8443", "https://localhost:8443", false},
      {"https://localhost:08443", "https://localhost:8443", false},
      {"https://localhost:8443.evil.example", "https://localhost:8443", false},
      {"https://evil.example/.localhost:8443", "https://localhost:8443", false},
      {"https://evil.example#.localhost:8443", "https://localhost:8443", false},
      {"https://x@localhost:8443", "https://localhost:8443", false},
      {"https://x:y.localhost:8443", "https://localhost:8443", false},
      {"blob:https://localhost:8443", "https://localhost:8443", false},
      {"data:", "https://localhost:8443", false},
      {"", "https://localhost:8443", false},
      {"https://localhost:8443", "", false},
      {"https://localhost:8443", "http://localhost:8443", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isServiceDocOrigin(c.origin, c.service), c.ok) << c.origin << " vs " << c.service;
  // The path must be exactly /store as well; a trailing slash is enough to fail.
  EXPECT_TRUE(isPanelPage("https://localhost:8443", "/store", "https://localhost:8443"));
  EXPECT_FALSE(isPanelPage("https://localhost:8443", "/store/", "https://localhost:8443"));
  EXPECT_FALSE(isPanelPage("https://a.b.localhost:8443", "/store", "https://localhost:8443"));
}

TEST(ServiceOrigin, EnvironmentOverridesTheBuildSetting) {
  // A value inherited from the caller's environment would hide the build setting.
  unsetenv("MORVANE_SERVICE_ORIGIN");
  EXPECT_EQ(serviceOrigin(), MV_SERVICE_ORIGIN);
  setenv("MORVANE_SERVICE_ORIGIN", "https://Shop.Example:9443/", 1);
  // The trailing slash goes but the capitals stay; the domain below is lower-cased and loses its
  // port.
  EXPECT_EQ(serviceOrigin(), "https://Shop.Example:9443");
  EXPECT_EQ(serviceDomain(), "shop.example");
  EXPECT_TRUE(mvHostOK("https://x.shop.example/store"));
  // An empty variable counts as unset.
  setenv("MORVANE_SERVICE_ORIGIN", "", 1);
  EXPECT_EQ(serviceOrigin(), MV_SERVICE_ORIGIN);
  unsetenv("MORVANE_SERVICE_ORIGIN");
}

}  // namespace
}  // namespace mv
