// The offline overlay and the offline page in the real WebKitGTK against the
// demo shop, whose control port takes the service away and brings it back.
// Page intervals are driven short; a counting wrapper around fetch (added
// before the overlay) tells the test how many probes have failed.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/binding.h"
#include "app/offline_pages.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;

// Only addresses containing mvnet= are counted. A fetch that resolves adds to __ok whatever its
// HTTP status; only a rejection adds to __bad. The caller gets the original promise, so its result
// is unchanged. The counters live on window and start at zero in each new document.
const char* kProbeCounter = R"JS((function () {
  var f = window.fetch;
  window.__ok = 0;
  window.__bad = 0;
  window.fetch = function (u) {
    var p = f.apply(this, arguments);
    if (String(u).indexOf('mvnet=') !== -1)
      p.then(function () { window.__ok++; }, function () { window.__bad++; });
    return p;
  };
})();)JS";

// One demo shop serves the whole suite, while each test gets its own browser. The shop's mode
// therefore carries over between tests, and both SetUp and TearDown put it back to "up".
class OfflineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shop = new DemoShop(); }
  static void TearDownTestSuite() {
    delete shop;
    shop = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(shop->ok());
    ASSERT_TRUE(shop->setMode("up"));
    BrowserOptions o;
    o.title = "Store";
    o.service_origin = shop->origin();
    o.width = 900;
    o.height = 640;
    auto b = CreateBrowser(o);
    ASSERT_TRUE(b.ok()) << b.status().message();
    browser = std::move(*b);
    // The counter goes in first so that the overlay script finds the wrapped fetch; in the other
    // order, a reference to fetch kept by the overlay would escape the count.
    browser->init(kProbeCounter);
    timing.check_ms = 700;
    timing.retry_ms = 300;
    timing.net_timeout_ms = 1500;
    browser->init(offlineInit(shop->origin(), timing));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there may be no browser.
    if (browser) browser->destroy();
    ASSERT_TRUE(shop->setMode("up"));
  }

  // Navigates and waits until the document at `url` has loaded.
  void open(const std::string& url, const std::string& wantPath) {
    browser->navigate(url);
    ASSERT_TRUE(pumpUntil(
        [&] {
          // The expression gives false until the document is complete, then its path as a quoted
          // JSON string. One comparison thus checks both: for /store the result must be
          // "\"/store\"".
          auto r = evalWait(*browser, "document.readyState==='complete'&&location.pathname");
          return r.ok() && *r == "\"" + wantPath + "\"";
        },
        20s))
        << url;
  }
  // A failed evaluation returns "?" and the error message. JSON text cannot start with "?", so it
  // never passes for a real value such as "true".
  std::string js(const std::string& expr) {
    auto r = evalWait(*browser, expr);
    return r.ok() ? *r : "?" + r.status().message();
  }
  bool overlayShown() { return js("!!document.getElementById('mv-offline')") == "true"; }
  bool waitFor(const std::string& expr, std::chrono::milliseconds t = 10s) {
    return pumpUntil([&] { return js(expr) == "true"; }, t);
  }

  static DemoShop* shop;
  std::unique_ptr<Browser> browser;
  OfflineTiming timing;
};
DemoShop* OfflineTest::shop = nullptr;

TEST_F(OfflineTest, OverlayAfterTheSecondFailedProbeAndGoneOnSuccess) {
  open(shop->origin() + "/shop/about", "/shop/about");
  ASSERT_TRUE(waitFor("window.__ok >= 1")) << "probes while the shop is up";
  EXPECT_FALSE(overlayShown());
  ASSERT_TRUE(shop->setMode("unreachable"));
  ASSERT_TRUE(waitFor("window.__bad >= 1"));
  EXPECT_FALSE(overlayShown()) << "shown after one failed probe";
  ASSERT_TRUE(waitFor("window.__bad >= 2"));
  // The counter attaches its handlers before the page receives the promise, so __bad can reach 2
  // just before the overlay's own handler runs. The short wait covers that gap.
  EXPECT_TRUE(waitFor("!!document.getElementById('mv-offline')", 1s));
  EXPECT_NE(js("document.getElementById('mv-offline').textContent"), "?");
  EXPECT_TRUE(screenshot(*browser, artifactDir("shell") + "/offline-overlay.png"));
  ASSERT_TRUE(shop->setMode("up"));
  EXPECT_TRUE(waitFor("!document.getElementById('mv-offline')"));
}

TEST_F(OfflineTest, OfflineEventShowsItAtOnceExceptOnThePanel) {
  open(shop->origin() + "/shop/about", "/shop/about");
  // dispatchEvent runs its listeners before it returns, so the overlay is checked without waiting.
  js("window.dispatchEvent(new Event('offline'))");
  EXPECT_TRUE(overlayShown());

  // The panel has to load while the shop is still up; the service is taken away only afterwards.
  open(shop->signInUrl("/store?site=" + shop->site() + "&lang=en"), "/store");
  ASSERT_TRUE(shop->setMode("unreachable"));
  js("window.dispatchEvent(new Event('offline'))");
  // Three check intervals, 3 * 700 = 2100 ms, give a probe or a late overlay time to appear if the
  // panel had either.
  pumpFor(std::chrono::milliseconds(timing.check_ms * 3));
  EXPECT_FALSE(overlayShown()) << "the panel page got the overlay";
  EXPECT_EQ(js("window.__ok + window.__bad"), "0") << "the panel page was probed";
}

TEST_F(OfflineTest, TwoLevelSubDomainIsNotThePanel) {
  // The colon stays in the result: an origin ending in ":8443" gives ":8443", ready to follow
  // another host name.
  std::string port = shop->origin().substr(shop->origin().rfind(':'));
  ASSERT_TRUE(showBody(*browser, "<p>x</p>", "https://a.b.localhost" + port + "/store"));
  js("window.dispatchEvent(new Event('offline'))");
  EXPECT_TRUE(overlayShown());
  // One label before localhost counts as a panel host, and the same event leaves it without an
  // overlay; a.b.localhost above has two and gets one.
  ASSERT_TRUE(showBody(*browser, "<p>x</p>", "https://shop1.localhost" + port + "/store"));
  js("window.dispatchEvent(new Event('offline'))");
  EXPECT_FALSE(overlayShown());
}

TEST_F(OfflineTest, OfflinePageWaitsForItsFirstProbeThenOpensThePanel) {
  // In this mode the probe is neither answered nor refused at once, which leaves time to see the
  // page before its first result.
  ASSERT_TRUE(shop->setMode("hang"));
  std::string start = shop->signInUrl("/store?site=" + shop->site() + "&lang=en");
  browser->setHtml(offlinePage(start, shop->origin(), timing));
  ASSERT_TRUE(waitFor("location.href==='about:blank'&&!!document.getElementById('c')"));
  // The first probe hangs: nothing is shown while it runs.
  EXPECT_EQ(js("getComputedStyle(document.getElementById('c')).display"), "\"none\"");
  ASSERT_TRUE(waitFor("getComputedStyle(document.getElementById('c')).display==='block'", 5s));
  EXPECT_EQ(js("document.documentElement.dir"), "\"ltr\"");
  EXPECT_NE(js("document.getElementById('c').textContent").find("No internet connection"),
            std::string::npos);
  EXPECT_TRUE(screenshot(*browser, artifactDir("shell") + "/offline-page.png"));
  ASSERT_TRUE(shop->setMode("up"));
  // The test does not navigate here: the offline page itself has to notice the service and move
  // from about:blank to the start address.
  EXPECT_TRUE(waitFor("location.pathname==='/store'", 15s));
  EXPECT_EQ(js("location.origin"), "\"" + shop->origin() + "\"");
}

TEST_F(OfflineTest, ServiceWorkerStorageFoundOnceThePanelRegisteredIt) {
  TempDir profile;
  // The fixture's browser is replaced by one with a known profile directory, so swCached can look
  // in it. The new one gets neither the probe counter nor the overlay script, and TearDown
  // destroys it like the first.
  browser->destroy();
  BrowserOptions o;
  o.service_origin = shop->origin();
  o.profile_dir = profile.path();
  auto b = CreateBrowser(o);
  ASSERT_TRUE(b.ok());
  browser = std::move(*b);
  // The profile is new, so this must be false before the panel loads; otherwise the final check
  // would prove nothing.
  EXPECT_FALSE(swCached(profile.path()));
  open(shop->signInUrl("/store?site=" + shop->site() + "&lang=en"), "/store");
  EXPECT_EQ(awaitJs(*browser, "navigator.serviceWorker.ready.then(r => !!r.active)", 20s),
            "ok:true");
  // The page can report an active worker before its files are visible in the profile directory, so
  // the check is repeated.
  EXPECT_TRUE(pumpUntil([&] { return swCached(profile.path()); }, 20s));
}

}  // namespace
}  // namespace mv
