// The offline sale end to end, as a person at the register sees it: the
// demo panel in the app's window (real WebKitGTK, the app's binding, the
// page bridge and the engine with its SQLite store), the demo shop over
// trusted HTTPS. A shift is opened and a sale made online; the service then
// becomes unreachable, three sales and a cash entry are made and answered
// locally; the service comes back and everything reaches it exactly once, in
// order. Finally an operation the service refuses shows in the sync sheet.
// Screenshots of each step go to artifacts/offline_sale/.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/binding.h"
#include "app/js_literal.h"
#include "app/start_page.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "app/sync_bindings.h"
#include "offline/base/json.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;

class OfflineSaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shop.ok()) << "the demo shop did not start";
    setenv("MORVANE_SERVICE_ORIGIN", shop.origin().c_str(), 1);
    setDataFolder(data.path() + "/Morvane");
    BrowserOptions o;
    o.title = "Store";
    o.service_origin = shop.origin();
    o.profile_dir = data.path() + "/Morvane/WebKit";
    auto b = CreateBrowser(o);
    ASSERT_TRUE(b.ok()) << b.status().message();
    browser = std::move(*b);
    SyncOptions so;
    so.serviceOrigin = shop.origin();
    // Checks every second instead of every 4 s, so the switch to offline
    // takes seconds rather than half a minute; thresholds stay as they are.
    so.scriptTimesForTesting = R"({"check":1000,"okFresh":2000})";
    setupSyncWith(*browser, data.path() + "/Morvane", so);
    shots = artifactDir("offline_sale");
  }
  void TearDown() override {
    stopSyncForTesting();
    if (browser) browser->destroy();
    pumpFor(50ms);
  }

  std::string js(const std::string& expr) { return jsValue(*browser, expr); }
  std::string text(const std::string& expr) { return jsText(*browser, expr); }
  bool until(const std::function<bool()>& f, std::chrono::milliseconds t = 30s) {
    return pumpUntil(f, t);
  }
  std::string chip() { return text("(document.getElementById('mvSyncChip')||{}).textContent||''"); }
  // Each step changes what the register shows, so its picture must differ
  // from the one before it.
  void shot(const std::string& name) {
    std::string path = shots + "/" + name + ".png";
    ASSERT_TRUE(screenshot(*browser, path)) << name;
    if (!lastShot.empty()) {
      EXPECT_TRUE(imagesDiffer(lastShot, path)) << name << " shows no change";
    }
    lastShot = path;
  }
  void tab(const std::string& t) {
    js("(document.querySelector('nav.tabs button[data-tab=" + t + "]').click(),1)");
  }
  // One sale of the first product in stock; the register's last-sale line
  // after it.
  std::string sell() {
    std::string before = text("document.getElementById('lastSaleText').textContent");
    js("(document.querySelector('#grid .prod:not(.out)').click(),"
       "document.getElementById('sell').click(),1)");
    std::string after;
    bool done = until([&] {
      after = text("document.getElementById('lastSaleText').textContent");
      return !after.empty() && after != before;
    });
    EXPECT_TRUE(done) << "the sale got no answer";
    return after;
  }
  Obj shift() {
    auto v = ParseAny(js("fetch('/api/store/" + shop.site() + "/pos-shift').then(r=>r.json())"));
    const Obj* s = v && v->is_object() ? jObj(&v->as_object(), "shift") : nullptr;
    return s ? *s : Obj();
  }

  DemoShop shop;
  TempDir data;
  std::unique_ptr<Browser> browser;
  std::string shots;
  std::string lastShot;
};

TEST_F(OfflineSaleTest, SalesWhileUnreachableReachTheShopOnceInOrder) {
  const std::string site = shop.site();
  // The very first load of a fresh profile now and then never starts; asking
  // again is what a person would do.
  bool shown = false;
  for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
    browser->navigate(shop.signInUrl("/store?site=" + site + "&lang=en"));
    shown = until([&] { return js("document.querySelectorAll('#grid .prod').length>0") == "true"; },
                  20s);
  }
  ASSERT_TRUE(shown) << "the register did not show its products";
  ASSERT_TRUE(until([&] { return !syncHost()->Mobile().empty(); })) << "no account";
  ASSERT_TRUE(until([&] { return chip().rfind("✓ ", 0) == 0; })) << chip();

  // Online: open the shift and sell; the shop's own answers.
  tab("shift");
  js("(document.getElementById('opening').value='500000',"
     "document.getElementById('openShift').click(),1)");
  ASSERT_TRUE(until([&] {
    return js("!document.getElementById('shiftBox').classList.contains('hidden')") == "true";
  }));
  tab("sell");
  ASSERT_TRUE(
      until([&] { return js("!!document.querySelector('#grid .prod:not(.out)')") == "true"; }));
  std::string online = sell();
  shot("1-online-sale");
  auto rec = shop.record();
  ASSERT_TRUE(rec);
  ASSERT_EQ(jArr(&*rec, "ops")->size(), 2u) << "shift and sale applied online";

  // The service goes away: the page decides it is offline.
  ASSERT_TRUE(shop.setMode("unreachable"));
  ASSERT_TRUE(until([&] { return js("window.__mvOff") == "true"; }, 60s));
  ASSERT_TRUE(until([&] { return chip().rfind("📴 Offline", 0) == 0; })) << chip();
  shot("2-offline");

  // Three sales and a cash entry, answered from this computer.
  for (int i = 0; i < 3; ++i) {
    std::string s = sell();
    EXPECT_NE(s, online);
  }
  ASSERT_TRUE(until([&] { return chip() == "📴 Offline · 3 queued"; })) << chip();
  shot("3-three-sales-queued");
  tab("shift");
  js("(document.getElementById('cashAmount').value='1000',document.getElementById('cashType')."
     "value='in',document.getElementById('cashBtn').click(),1)");
  ASSERT_TRUE(until([&] { return chip() == "📴 Offline · 4 queued"; })) << chip();
  // The register's shift totals come from the local ledger.
  Obj s = shift();
  const Obj* totals = jObj(&s, "totals");
  ASSERT_TRUE(totals) << Text(s);
  EXPECT_EQ(jInt(totals, "sales"), 4) << Text(s);
  EXPECT_EQ(jInt(totals, "pay_in"), 1000) << Text(s);
  ASSERT_TRUE(until([&] {
    return text("document.getElementById('shiftInfo').textContent").find("1,000") !=
           std::string::npos;
  })) << text("document.getElementById('shiftInfo').textContent");
  shot("4-shift-offline");
  rec = shop.record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(jArr(&*rec, "ops")->size(), 2u) << "nothing reached the shop while it was away";

  // Back: within one cycle everything is pushed, once each, in order.
  ASSERT_TRUE(shop.setMode("up"));
  ASSERT_TRUE(until([&] { return chip().rfind("✓ Synced · ", 0) == 0; }, 90s)) << chip();
  EXPECT_EQ(syncEngine()->CurrentStatus().Pending, 0);
  // The sell tab starts the image warm-up, whose chip stands in front of
  // "Synced" until it ends.
  tab("sell");
  ASSERT_TRUE(until([&] { return chip().rfind("✓ Synced · ", 0) == 0; }, 90s)) << chip();
  shot("5-synced");
  rec = shop.record();
  ASSERT_TRUE(rec);
  const Arr* ops = jArr(&*rec, "ops");
  ASSERT_TRUE(ops);
  std::vector<std::string> kinds;
  for (const Val& op : *ops) {
    const Obj& o = op.as_object();
    kinds.push_back(jStr(&o, "kind"));
    EXPECT_EQ(jInt(&o, "received"), 1) << Text(o);
    EXPECT_EQ(jStr(&o, "status"), "ok") << Text(o);
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"shift_open", "sale", "sale", "sale", "sale", "cash"}));
  EXPECT_EQ(jInt(jObj(&*rec, "applied"), "duplicates"), 0);
  EXPECT_EQ(jInt(jObj(&*rec, "applied"), "sales"), 4);

  // A queued sale the shop refuses when it is pushed shows in the sheet, and
  // "Got it" clears it. (A sale refused while the register waits gets the
  // refusal as its answer instead.)
  ASSERT_TRUE(shop.refuse(1));
  ASSERT_TRUE(shop.setMode("unreachable"));
  ASSERT_TRUE(until([&] { return js("window.__mvOff") == "true"; }, 60s));
  sell();
  ASSERT_TRUE(shop.setMode("up"));
  ASSERT_TRUE(until([&] { return chip() == "⚠ 1 not accepted"; }, 90s)) << chip();
  js("(document.getElementById('mvSyncChip').click(),1)");
  ASSERT_TRUE(until([&] { return js("document.querySelectorAll('.mvCfItem').length") == "1"; }));
  std::string item = text("document.querySelector('.mvCfItem').textContent");
  EXPECT_EQ(item.rfind("Sale", 0), 0u) << item;
  // The shop's own message, in whatever language it answered the push.
  EXPECT_TRUE(item.find("Refused by the demo shop") != std::string::npos ||
              item.find("سرور این عملیات را نپذیرفت") != std::string::npos)
      << item;
  shot("6-refused-in-sheet");
  js("(document.getElementById('mvAck').click(),1)");
  ASSERT_TRUE(until([&] { return chip().rfind("✓ Synced", 0) == 0; })) << chip();
}

}  // namespace
}  // namespace mv
