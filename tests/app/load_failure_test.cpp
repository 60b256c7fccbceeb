// The app's own page for a page that cannot be loaded, in the real web view:
// a shop whose certificate nobody trusts, and a port where nothing listens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "app/binding.h"
#include "app/load_error_page.h"
#include "app/support/browser_loop.h"
#include "app/support/untrusted_shop.h"
#include "offline/base/json.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;

// A loopback port where nothing listens (taken and given back at once).
int closedPort() {
  // The port stays zero in the address, so bind lets the kernel pick a free one and getsockname
  // reads it back. listen is not called, and after the close a connection to that port is refused.
  // If bind or getsockname fails, the result is 0.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

TEST(LoadFailureTest, RefusedCertificateAndNoServerGetOurPageInTheUiLanguage) {
  UntrustedShop untrusted;
  ASSERT_TRUE(untrusted.shop && untrusted.shop->ok()) << "the untrusted shop did not start";
  std::string lang = "en";
  std::vector<std::string> failures;
  BrowserOptions o;
  o.title = "Store";
  // The callback holds lang and failures by reference: setting lang before a navigation picks the
  // language of the next error page. Both are declared before the browser so that they outlive it.
  o.load_failed = [&](const std::string& uri, const std::string& reason, bool tls) {
    failures.push_back(uri + (tls ? " tls " : " ") + reason);
    return loadErrorPage(lang, uri, reason, tls);
  };
  auto b = CreateBrowser(o);
  ASSERT_TRUE(b.ok()) << b.status().message();
  Browser& browser = **b;
  // A missing element, a failed evaluation and a non-string result all come back as an empty
  // string, so the polls below can call this while a page is still being replaced.
  auto text = [&](const std::string& id) {
    auto r = evalWait(browser, "(document.getElementById('" + id + "')||{}).textContent||''");
    auto v = r.ok() ? ParseAny(*r) : std::nullopt;
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };

  const std::string tlsUrl = untrusted.shop->origin() + "/store?site=x";
  struct Case {
    std::string lang, url, title, dir;
    bool tls;
  } cases[] = {
      {"en", tlsUrl, "The shop's security certificate was not accepted", "ltr", true},
      {"fa", tlsUrl, "گواهی امنیتی فروشگاه پذیرفته نشد", "rtl", true},
      {"ar", tlsUrl, "لم تُقبل شهادة الأمان الخاصة بالمتجر", "rtl", true},
      {"en", "https://127.0.0.1:" + std::to_string(closedPort()) + "/store",
       "The page could not be opened", "ltr", false},
  };
  for (const Case& c : cases) {
    lang = c.lang;
    failures.clear();
    browser.navigate(c.url);
    // Neighbouring cases have different titles, so the page left by the case before cannot end
    // this wait early.
    ASSERT_TRUE(pumpUntil([&] { return text("title") == c.title; }, 20s))
        << c.lang << " " << c.url << ": " << text("title");
    // One entry per navigation also shows that displaying our own page does not count as another
    // failed load.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind(c.url + (c.tls ? " tls " : " "), 0), 0u) << failures[0];
    EXPECT_EQ(text("url"), c.url);
    EXPECT_FALSE(text("reason").empty());
    EXPECT_FALSE(text("why").empty());
    // evalWait gives JSON text, so a string arrives in its quotes: "en" is compared as "\"en\"".
    EXPECT_EQ(evalWait(browser, "document.documentElement.lang").value_or(""),
              "\"" + c.lang + "\"");
    EXPECT_EQ(evalWait(browser, "document.documentElement.dir").value_or(""), "\"" + c.dir + "\"");
  }
  // The unknown issuer is named; "Try again" asks for the address again.
  lang = "en";
  failures.clear();
  browser.navigate(tlsUrl);
  ASSERT_TRUE(pumpUntil([&] { return failures.size() == 1; }, 20s));
  EXPECT_NE(failures[0].find("unknown issuer"), std::string::npos) << failures[0];
  ASSERT_TRUE(pumpUntil([&] { return text("retry") == "Try again"; }, 20s));
  EXPECT_TRUE(screenshot(browser, artifactDir("shell") + "/load-error-tls.png"));
  // failures is not cleared after the first load, so a second entry can only come from the load
  // the button starts.
  ASSERT_TRUE(evalWait(browser, "document.getElementById('retry').click()").ok());
  EXPECT_TRUE(pumpUntil([&] { return failures.size() == 2; }, 20s)) << "the retry loaded nothing";
  browser.destroy();
  pumpFor(50ms);
}

}  // namespace
}  // namespace mv
