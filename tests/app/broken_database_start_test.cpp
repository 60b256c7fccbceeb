// The app's start over a database file that is broken or held by another
// process, in the real window against the demo shop: what the sync sheet
// tells the cashier, and that every queued operation still reaches the shop
// exactly once. Screenshots go to artifacts/broken_database/.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "app/binding.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "app/support/register_page.h"
#include "app/sync_bindings.h"
#include "offline/base/json.h"
#include "offline/store/damaged_files.h"
#include "offline/store/store.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;

const char kAccount[] = "09120000000";  // the demo shop's user

class BrokenDatabaseStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page.ok()) << "the demo shop did not start";
    dir = page.dir + "/offline";
    std::filesystem::create_directories(dir);
    file = dir + "/" + FileName(kAccount);
    shots = artifactDir("broken_database");
  }
  void Start() {
    // The bridge is made once per process: each test runs in a process of
    // its own, as ctest runs them.
    ASSERT_EQ(syncEngine(), nullptr) << "run one test of this file per process";
    Status s = page.open();
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(page.showRegister()) << "the register did not show its products";
  }
  void TearDown() override {
    page.close();
    CloseAll();
    SetBusyTimeoutForTesting(10000);
    SetOpenRetryForTesting(5s);
  }

  std::string js(const std::string& expr) { return page.js(expr); }
  std::string text(const std::string& expr) { return page.text(expr); }
  std::string chip() { return page.chip(); }
  // The notice as the sync sheet shows it ("" without one); the sheet is
  // closed again, unless `keep`.
  std::string sheetNotice(bool keep = false) {
    js("(document.getElementById('mvSyncChip').click(),1)");
    std::string n = text("(document.getElementById('mvNotice')||{}).textContent||''");
    if (!keep) js("(document.getElementById('mvCl').click(),1)");
    return n;
  }
  // The sheet's "Send now": a cycle at once.
  void sendNow() {
    js("(document.getElementById('mvSyncChip').click(),document.getElementById('mvNow').click(),1)");
    pumpFor(500ms);
  }
  std::vector<std::string> applied() {
    std::vector<std::string> refs;
    auto rec = shop.record();
    const Arr* ops = rec ? jArr(&*rec, "ops") : nullptr;
    if (!ops) return refs;
    for (const Val& op : *ops) {
      if (!op.is_object()) continue;
      const Obj& o = op.as_object();
      if (jStr(&o, "status") != "ok") continue;
      EXPECT_EQ(jInt(&o, "received"), 1) << Text(o);
      refs.push_back(jStr(&o, "client_ref"));
    }
    return refs;
  }

  RegisterPage page;
  DemoShop& shop = page.shop;
  std::unique_ptr<Browser>& browser = page.browser;
  std::string dir, file, shots;
};

// A file that fails its check, holding a queued shift and two sales: set
// aside at the start, the sheet names it with the count carried over, and
// the carried operations reach the shop once each.
TEST_F(BrokenDatabaseStartTest, BrokenFileIsSetAsideAndItsOperationsReachTheShop) {
  const std::string site = shop.site();
  {
    testing::RawDB(file).Exec("CREATE TABLE pad(x)");
    auto s = OpenStore(dir, kAccount, "");
    ASSERT_TRUE(s.ok()) << s.status().message();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto row = [&](const std::string& ref, const std::string& kind, const std::string& data) {
      OutboxRow r;
      r.ClientRef = ref;
      r.SiteID = site;
      r.Kind = kind;
      r.Data = data;
      r.ShiftRef = kind == "shift_open" ? "" : "carried-open-0001";
      r.At = r.CreatedAt = now;
      r.By = "Sara";
      return r;
    };
    const std::string sale =
        R"({"items":[{"product_id":"a1b2c3d40000000000000001","qty":1}],"pay":"cash"})";
    ASSERT_TRUE((*s)->InsertOp(row("carried-open-0001", "shift_open", R"({"opening":0})")).ok());
    ASSERT_TRUE((*s)->InsertOp(row("carried-sale-0001", "sale", sale)).ok());
    ASSERT_TRUE((*s)->InsertOp(row("carried-sale-0002", "sale", sale)).ok());
    CloseAll();
    testing::RawDB(file).Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "INSERT INTO pad SELECT randomblob(300) FROM n");
    testing::DamagePage(file, testing::LeavesOf(file, "pad").at(0).page);
  }
  Start();
  if (HasFatalFailure()) return;

  std::string notice;
  ASSERT_TRUE(pumpUntil(
      [&] {
        notice = sheetNotice();
        return !notice.empty();
      },
      30s))
      << "no notice in the sheet";
  EXPECT_TRUE(std::regex_match(notice, std::regex("broken database set aside: morvane_09120000000"
                                                  "\\.db\\.broken-[0-9]{8}-[0-9]{6} \\(3 pending "
                                                  "ops recovered\\)")))
      << notice;
  sheetNotice(true);
  ASSERT_TRUE(screenshot(*browser, shots + "/set-aside-notice.png"));
  js("(document.getElementById('mvCl').click(),1)");

  ASSERT_TRUE(pumpUntil([&] { return applied().size() == 3; }, 90s))
      << applied().size() << " applied; chip " << chip();
  auto got = applied();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"carried-open-0001", "carried-sale-0001",
                                           "carried-sale-0002"}));
  auto rec = shop.record();
  EXPECT_EQ(jInt(jObj(&*rec, "applied"), "duplicates"), 0);
  EXPECT_EQ(jInt(jObj(&*rec, "applied"), "sales"), 2);
  EXPECT_TRUE(pumpUntil([&] { return syncEngine()->CurrentStatus().Pending == 0; }, 30s));
  // The notice stays: the cashier may still want to know a file was set aside.
  EXPECT_EQ(sheetNotice(), notice);
}

// Another process holds the file at the start: it is not set aside, the
// sheet says it is locked; once the holder lets go the database opens, the
// notice goes, and the register's writes are queued in it and reach the
// shop once each.
TEST_F(BrokenDatabaseStartTest, LockedFileIsNamedAndOpenedOnceFree) {
  SetBusyTimeoutForTesting(500);
  SetOpenRetryForTesting(500ms);
  { ASSERT_TRUE(OpenStore(dir, kAccount, "").ok()); }
  CloseAll();
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);  // the web processes must not hold them
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    testing::RawDB db(file);
    db.Exec("BEGIN EXCLUSIVE; INSERT INTO kv VALUES ('x', 'held', '1')");
    char b = 1;
    (void)!::write(ready[1], &b, 1);
    (void)!::read(release[0], &b, 1);
    std::_Exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);

  Start();
  if (HasFatalFailure()) {
    ::close(release[1]);
    ::waitpid(holder, nullptr, 0);
    return;
  }
  // The cycle's next status refresh brings it (within 30 s); "Send now"
  // runs the cycle at once.
  std::string notice;
  EXPECT_TRUE(pumpUntil(
      [&] {
        sendNow();
        notice = sheetNotice();
        return !notice.empty();
      },
      45s));
  EXPECT_EQ(notice, "database: database is locked");
  // Nothing is kept on this computer meanwhile: the chip must not say synced.
  EXPECT_EQ(chip(), "⚠ Local database unavailable");
  sheetNotice(true);
  EXPECT_EQ(text("document.getElementById('mvSheetState').textContent"),
            "⚠ Local database unavailable")
      << "the sheet must not claim sending";
  ASSERT_TRUE(screenshot(*browser, shots + "/locked-notice.png"));
  js("(document.getElementById('mvCl').click(),1)");
  for (const std::string& n : testing::Names(dir)) {
    EXPECT_EQ(n.find("broken"), std::string::npos) << n;
  }

  ::close(release[1]);
  ::waitpid(holder, nullptr, 0);
  // The cycle opens the database and refreshes the status.
  EXPECT_TRUE(pumpUntil(
      [&] {
        sendNow();
        return sheetNotice().empty();
      },
      30s))
      << sheetNotice();
  EXPECT_NE(chip(), "⚠ Local database unavailable");

  // A shift and a sale now go through the database: queued, then sent.
  ASSERT_TRUE(page.openShift("0"));
  js("(document.querySelector('#grid .prod:not(.out)').click(),"
     "document.getElementById('sell').click(),1)");
  ASSERT_TRUE(pumpUntil([&] { return applied().size() == 2; }, 90s)) << chip();
  auto rec = shop.record();
  EXPECT_EQ(jInt(jObj(&*rec, "applied"), "duplicates"), 0);
  EXPECT_EQ(jInt(jObj(&*rec, "applied"), "sales"), 1);
  std::shared_ptr<Store> st = OpenedStore(kAccount);
  ASSERT_TRUE(st);
  // The answer is marked a moment after the shop has applied it.
  std::string states;
  EXPECT_TRUE(pumpUntil(
      [&] {
        states.clear();
        for (const std::string& ref : applied()) {
          std::optional<OutboxRow> r = st->OpByRef(ref);
          states += ref + ":" + (r ? r->Kind + "/" + r->Status : "absent") + " ";
        }
        return states.find("absent") == std::string::npos &&
               states.find("/pending") == std::string::npos;
      },
      20s))
      << states;
  EXPECT_EQ(testing::RawDB(file).One("SELECT COUNT(*) FROM kv WHERE k = 'held'"), "0");
}

}  // namespace
}  // namespace mv
