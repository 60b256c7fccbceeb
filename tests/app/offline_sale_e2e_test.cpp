// The offline sale end to end, as a person at the register sees it: the
// demo panel in the app's window (real WebKitGTK, the app's binding, the
// page bridge and the engine with its SQLite store), the demo shop over
// trusted HTTPS. A shift is opened and a sale made online; the service then
// becomes unreachable, three sales and a cash entry are made and answered
// locally; the service comes back and everything reaches it exactly once, in
// order. Finally an operation the service refuses shows in the sync sheet.
// Screenshots of each step go to artifacts/offline_sale/.
#include <gtest/gtest.h>

#include "app/binding.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "app/support/register_page.h"
#include "app/sync_bindings.h"
#include "offline/base/json.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;

class OfflineSaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page.ok()) << "the demo shop did not start";
    Status s = page.open();
    ASSERT_TRUE(s.ok()) << s.message();
    shots = artifactDir("offline_sale");
  }
  void TearDown() override { page.close(); }

  std::string js(const std::string& expr) { return page.js(expr); }
  std::string text(const std::string& expr) { return page.text(expr); }
  bool until(const std::function<bool()>& f, std::chrono::milliseconds t = 30s) {
    return pumpUntil(f, t);
  }
  std::string chip() { return page.chip(); }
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
  void tab(const std::string& t) { page.tab(t); }
  std::string sell() {
    std::string line = page.sell();
    EXPECT_FALSE(line.empty()) << "the sale got no answer";
    return line;
  }
  Obj shift() {
    auto v = ParseAny(js("fetch('/api/store/" + shop.site() + "/pos-shift').then(r=>r.json())"));
    const Obj* s = v && v->is_object() ? jObj(&v->as_object(), "shift") : nullptr;
    return s ? *s : Obj();
  }

  RegisterPage page;
  DemoShop& shop = page.shop;
  std::unique_ptr<Browser>& browser = page.browser;
  std::string shots;
  std::string lastShot;
};

TEST_F(OfflineSaleTest, SalesWhileUnreachableReachTheShopOnceInOrder) {
  ASSERT_TRUE(page.showRegister()) << "the register did not show its products";
  ASSERT_TRUE(until([&] { return !syncHost()->Mobile().empty(); })) << "no account";
  ASSERT_TRUE(until([&] { return chip().rfind("✓ ", 0) == 0; })) << chip();

  // Online: open the shift and sell; the shop's own answers.
  ASSERT_TRUE(page.openShift("500000"));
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
