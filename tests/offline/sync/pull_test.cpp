// Catalogue pulls: full or incremental, what an answer writes, and what a
// failed or refused pull leaves alone.
#include "offline/sync/pull.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>

#include "offline/register/shift_view.h"
#include "offline/support/fake_service.h"

namespace mv::testing {
namespace {

using Req = FakeService::Request;

TEST(WantFullTest, FullWhenAnythingIsMissingOrOld) {
  const int64_t now = 100000000;
  struct Case {
    bool force, ready;
    int64_t cursor;
    bool ran;
    int64_t lastFull;
    bool want;
  } cases[] = {
      {false, true, 5, true, now - 1000, false},    {true, true, 5, true, now - 1000, true},
      {false, false, 5, true, now - 1000, true},    {false, true, 0, true, now - 1000, true},
      {false, true, -1, true, now - 1000, true},    {false, true, 5, false, now - 1000, true},
      {false, true, 5, true, now - 21600000, true}, {false, true, 5, true, now - 21599999, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WantFull(c.force, c.ready, c.cursor, c.ran, c.lastFull, now), c.want)
        << c.force << c.ready << c.cursor << c.ran << c.lastFull;
  }
}

class PullTest : public SyncFixture {
 protected:
  void Answer(const std::string& body) { svc.On("GET", Shop("/sync/pull"), FakeService::Ok(body)); }
  std::vector<std::string> PullPaths() {
    std::vector<std::string> out;
    for (const Req& r : svc.Requests("GET", Shop("/sync/pull"))) out.push_back(r.path);
    return out;
  }
  static std::string Product(const std::string& id, const std::string& name = "P") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","price":10,"quantity":3})";
  }
  std::vector<std::string> StoredIDs() {
    std::vector<std::string> out;
    for (const ProductRow& r : St()->SearchBy(kShop, "", "", "", "name", 1000, 0).Rows)
      out.push_back(r.ID);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PullTest, FirstPullOfTheRunIsFullThenIncremental) {
  ASSERT_TRUE(St()->Put(kShop, "cursor", "77").ok());
  ASSERT_TRUE(St()->Put(kShop, "prod_ready", "1").ok());
  ASSERT_TRUE(St()->Put(kShop, "last_full", std::to_string(clock.NowMs())).ok());
  Answer(R"({"success":true,"cursor":1234.9,"products":[],"product_ids":[]})");
  EXPECT_TRUE(engine->pull(St(), kShop));
  clock.Advance(60000);
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_EQ(PullPaths(),
            (std::vector<std::string>{Shop("/sync/pull?full=1"), Shop("/sync/pull?since=1234")}));
  EXPECT_EQ(svc.Requests()[0].timeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(svc.Requests()[0].body, "");
  EXPECT_EQ(St()->Get(kShop, "cursor"), "1234");
  EXPECT_EQ(engine->CurrentStatus().LastOkAt, clock.NowMs());
}

TEST_F(PullTest, AMissingCursorStoresZeroAndTheNextPullIsFull) {
  Answer(R"({"success":true,"products":[],"product_ids":[]})");
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_EQ(St()->Get(kShop, "cursor"), "0");
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_EQ(PullPaths()[1], Shop("/sync/pull?full=1"));
}

TEST_F(PullTest, ProductIdsDecideDeletionAndReadiness) {
  Answer(R"({"success":true,"cursor":1,"products":[)" + Product("a") + "," + Product("b") +
         R"(,{"name":"no id"},7],"product_ids":["a","b",3]})");
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_EQ(StoredIDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(St()->Get(kShop, "prod_ready"), std::to_string(clock.NowMs()));
  EXPECT_EQ(St()->Get(kShop, "last_full"), std::to_string(clock.NowMs()));

  // A full list without ids: nothing deleted, and no longer ready.
  Answer(R"({"success":true,"cursor":2,"products":[)" + Product("c") + "]}");
  EXPECT_TRUE(engine->pullOnce(St(), kShop, true).ok);
  EXPECT_EQ(StoredIDs(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(St()->Get(kShop, "prod_ready"), "");

  // An empty id list: every product goes.
  Answer(R"({"success":true,"cursor":3,"products":[],"product_ids":[]})");
  SyncEngine::PullOutcome o = engine->pullOnce(St(), kShop, true);
  EXPECT_EQ(o.change.Deleted, 3);
  EXPECT_TRUE(StoredIDs().empty());
  EXPECT_FALSE(St()->Get(kShop, "prod_ready").empty());
}

TEST_F(PullTest, IdsAndCategoriesWithoutProductsChangeNothing) {
  ASSERT_TRUE(St()->ReplaceCategories(kShop, Arr{Obj{{"id", "c1"}}}).ok());
  Answer(R"({"success":true,"cursor":1,"products":[)" + Product("a") + R"(],"product_ids":["a"]})");
  ASSERT_TRUE(engine->pull(St(), kShop));
  Answer(R"({"success":true,"cursor":2,"product_ids":[],"categories":[{"id":"c2"}]})");
  SyncEngine::PullOutcome o = engine->pullOnce(St(), kShop, true);
  EXPECT_TRUE(o.ok);
  EXPECT_FALSE(o.change.Any());
  EXPECT_EQ(StoredIDs(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(St()->Categories(kShop), (std::vector<std::string>{R"({"id":"c1"})"}));
  EXPECT_EQ(St()->Get(kShop, "prod_ready"), "");
  EXPECT_EQ(St()->Get(kShop, "cursor"), "2");
}

TEST_F(PullTest, ShiftVatAndShopBase) {
  struct Case {
    const char* extra;
    const char* shift;
  } cases[] = {
      {R"("has_shift":"true","shift":{"id":"s1"})", R"({"id":"s1"})"},
      {R"("has_shift":true,"shift":{"id":"s2"})", R"({"id":"s2"})"},
      {R"("has_shift":false,"shift":{"id":"s3"})", "null"},
      {R"("has_shift":true,"shift":[1])", "null"},
      {R"("shift":{"id":"s4"})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Answer(std::string(R"({"success":true,"cursor":1,)") + c.extra +
           R"(,"vat":{"rate":9},"shopBase":"https://s.example"})");
    EXPECT_TRUE(engine->pull(St(), kShop));
    EXPECT_EQ(St()->Get(kShop, "shift"), c.shift);
  }
  EXPECT_EQ(St()->Get(kShop, "vat"), R"({"rate":9})");
  EXPECT_EQ(St()->Get(kShop, "shop_base"), "https://s.example");
  // Absent values leave the stored ones.
  Answer(R"({"success":true,"cursor":1,"vat":"x","shopBase":""})");
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_EQ(St()->Get(kShop, "vat"), R"({"rate":9})");
  EXPECT_EQ(St()->Get(kShop, "shop_base"), "https://s.example");
}

TEST_F(PullTest, ChangedCategoriesOnAnIncrementalPullBringAFullOne) {
  // A first full pull so that the next is incremental; its own category
  // change needs no second pull.
  Answer(
      R"({"success":true,"cursor":5,"products":[],"product_ids":[],"categories":[{"id":"c0"}]})");
  ASSERT_TRUE(engine->pull(St(), kShop));
  EXPECT_EQ(PullPaths().size(), 1u);
  std::vector<std::pair<std::string, PullChange>> told;
  engine->SetOnLocalChange(
      [&](const std::string& site, const PullChange& c) { told.emplace_back(site, c); });
  svc.On("GET", Shop("/sync/pull?since=5"),
         FakeService::Ok(R"({"success":true,"cursor":6,"products":[)" + Product("a") +
                         R"(],"categories":[{"id":"c9"}]})"));
  svc.On(
      "GET", Shop("/sync/pull?full=1"),
      FakeService::Ok(R"({"success":true,"cursor":7,"products":[)" + Product("a") + "," +
                      Product("b") + R"(],"product_ids":["a","b"],"categories":[{"id":"c9"}]})"));
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_EQ(PullPaths().back(), Shop("/sync/pull?full=1"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, kShop);
  EXPECT_EQ(told[0].second.Products, 2);  // a from the first, b from the second
  EXPECT_TRUE(told[0].second.Cats);
  EXPECT_EQ(St()->Get(kShop, "cursor"), "7");
}

TEST_F(PullTest, AQuietPullNeverTellsThePage) {
  int told = 0;
  engine->SetOnLocalChange([&](const std::string&, const PullChange&) { ++told; });
  Answer(R"({"success":true,"cursor":1,"products":[)" + Product("a") + R"(],"product_ids":["a"]})");
  engine->MarkDirty(kShop);
  EXPECT_TRUE(engine->pullIf(St(), kShop, true, true));
  EXPECT_EQ(told, 0);
  EXPECT_EQ(StoredIDs(), (std::vector<std::string>{"a"}));
  Answer(R"({"success":true,"cursor":1,"products":[)" + Product("b") + "]}");
  EXPECT_TRUE(engine->pullIf(St(), kShop, false, false));
  EXPECT_EQ(told, 1);
}

TEST_F(PullTest, OnlyIfDirtyAndTheNoticesAPullCovers) {
  Answer(R"({"success":true,"cursor":1})");
  EXPECT_TRUE(engine->pullIf(St(), kShop, true, false));
  EXPECT_EQ(svc.Count("GET", ""), 0) << "a clean shop is not pulled";

  engine->MarkDirty(kShop);
  // A notice that arrives while the request is out is not covered by it.
  svc.SetHandler([this](const Req&) {
    engine->MarkDirty(kShop);
    return FakeService::Ok(R"({"success":true,"cursor":1})");
  });
  EXPECT_TRUE(engine->pullIf(St(), kShop, true, false));
  EXPECT_TRUE(engine->isDirty(kShop));
  svc.SetHandler(nullptr);
  EXPECT_TRUE(engine->pullIf(St(), kShop, true, false));
  EXPECT_FALSE(engine->isDirty(kShop));
}

// Nothing of an answer that did not reach us, or is not a success, is kept.
TEST_F(PullTest, FailedPullsChangeNothing) {
  ASSERT_TRUE(St()->Put(kShop, "cursor", "9").ok());
  ASSERT_TRUE(St()->Put(kShop, "shift", R"({"id":"kept"})").ok());
  const std::string body = R"({"success":true,"cursor":50,"server_time":1760000001000,)"
                           R"("products":[)" +
                           Product("x") + R"(],"product_ids":["x"]})";
  struct Case {
    FakeService::Reply reply;
    bool ok;
  } cases[] = {
      {FakeService::Fail(), false},
      {FakeService::Code(0, body), false},
      {FakeService::Code(502, body), false},
      {FakeService::Code(503, body), false},
      {FakeService::Code(504, body), false},
      {FakeService::Code(520, body), false},
      {FakeService::Code(530, body), false},
      {FakeService::Code(500, body), true},
      {FakeService::Code(201, body), true},
      {FakeService::Ok(R"({"success":false,"cursor":50,"products":[]})"), true},
      {FakeService::Ok("not json"), true},
  };
  engine->MarkDirty(kShop);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    svc.On("GET", Shop("/sync/pull"), c.reply);
    EXPECT_EQ(engine->pull(St(), kShop), c.ok);
    EXPECT_EQ(St()->Get(kShop, "cursor"), "9");
    EXPECT_EQ(St()->Get(kShop, "shift"), R"({"id":"kept"})");
    EXPECT_EQ(St()->Get(kShop, "server_time"), "");
    EXPECT_TRUE(StoredIDs().empty());
    EXPECT_TRUE(engine->isDirty(kShop));
    EXPECT_EQ(engine->CurrentStatus().LastOkAt, 0);
    EXPECT_FALSE(engine->CurrentStatus().Syncing);
  }
}

TEST_F(PullTest, ARefusedSignInIsNotedAndClearedByTheNextPull) {
  svc.On("GET", Shop("/sync/pull"), FakeService::Code(401, "{}"));
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_TRUE(engine->AuthBad(kPhone));
  EXPECT_EQ(St()->Get(kShop, "cursor"), "");
  Answer(R"({"success":true,"cursor":3})");
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_FALSE(engine->AuthBad(kPhone));
}

TEST_F(PullTest, AMergeThatFailsLeavesANoticeAndTheShopDirty) {
  StorePtr st = St();
  engine->MarkDirty(kShop);
  Answer(R"({"success":true,"cursor":3,"products":[)" + Product("a") + "]}");
  CloseAll();  // every write of this store now fails
  EXPECT_TRUE(engine->pullIf(st, kShop, true, false));
  EXPECT_EQ(engine->CurrentStatus().Notice.rfind("pull: ", 0), 0u)
      << engine->CurrentStatus().Notice;
  EXPECT_TRUE(engine->isDirty(kShop));
  EXPECT_EQ(engine->CurrentStatus().LastOkAt, 0);
  // The first pull after that is full again.
  Answer(R"({"success":true,"cursor":4})");
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_EQ(PullPaths().back(), Shop("/sync/pull?full=1"));
}

// Long lists are turned into rows on several threads; none may be lost,
// doubled or mixed up.
TEST_F(PullTest, ALongListKeepsEveryValidRecord) {
  std::string body = R"({"success":true,"cursor":1,"products":[)";
  for (int i = 0; i < 9000; ++i) {
    if (i) body += ',';
    body += i % 1000 == 7 ? R"({"name":"no id"})"
                          : Product("p" + std::to_string(i), "n" + std::to_string(i));
  }
  Answer(body + "]}");
  SyncEngine::PullOutcome o = engine->pullOnce(St(), kShop, true);
  EXPECT_EQ(o.change.Products, 8991);
  EXPECT_EQ(St()->ProductTotal(kShop), 8991);
  for (int i : {0, 4095, 4096, 4097, 8999}) {
    std::optional<ProductRow> r = St()->Product(kShop, "p" + std::to_string(i));
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->Name, "n" + std::to_string(i));
  }
  EXPECT_FALSE(St()->Product(kShop, "p7").has_value());
}

// A large answer is decoded in pieces. Whatever its shape, the catalogue and
// values it leaves must be those of the whole answer decoded at once and
// merged; an answer that is not valid JSON as a whole changes nothing.
TEST_F(PullTest, ALargeAnswerDecodedInPiecesMeansWhatTheWholeMeans) {
  std::string filler;
  for (int i = 0; i < 1500; ++i) {
    filler += R"(,{"id":"f)" + std::to_string(i) + R"(","name":"filler","description":")" +
              std::string(700, 'x') + R"(","tags":["a",{"b":[1,2.5,-3e2]}]})";
  }
  const std::string odd =
      R"( { "id" : "q\"uote" , "name":"tab\tand \\ back\u00e9", "price":"12",)"
      R"("nested":{"a":[[],{}],"b":"]}"} } , 7, "text", null, [1,{"id":"in-list"}],)"
      R"({"id":"cut","name":"\ud83d emoji"},{"name":"no id"},{"id":"dup","name":"one"},)"
      R"({"id":"dup","name":"two","name":"last"})";
  // Records already in the form the store keeps them: their texts are kept.
  std::string stored;
  for (int i = 0; i < 3; ++i) {
    stored += Text(Obj{{"id", "s" + std::to_string(i)},
                       {"name", "\xDA\x86\xD8\xA7\xDB\x8C <b> & \"q\" \\ \xE2\x80\xA8"},
                       {"price", 12.5},
                       {"n", Arr{1, -0.25, 1e21, 1e-7}}}) +
              ",";
  }
  std::string deep = R"({"id":"deep","x":)";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  deep += "}";
  auto answer = [&](const std::string& key, const std::string& first, const std::string& tail) {
    return R"({"success":true,"cursor":5,"server_time":1760000009000,"has_shift":true,)"
           R"("shift":{"id":"s1"},"vat":{"rate":9},"shopBase":"/s",")" +
           key + R"(":[)" + first + filler +
           R"(],"product_ids":["f1","dup","cut"],)"
           R"("categories":[{"id":"c1","name":"Dairy"}])" +
           tail + "}";
  };
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"odd records", answer("products", odd, "")},
      {"records as stored", answer("products", stored + odd, "")},
      {"escaped key", answer("pr\\u006fducts", odd, "")},
      {"products twice", answer("products", odd, R"(,"products":[{"id":"only"}])")},
      {"products first of two", answer("products", odd, R"(,"products":{"id":"not a list"})")},
      {"deep record", answer("products", deep, "")},
      {"space around", "  \r\n" + answer("products", odd, "") + " \t"},
      {"bad record", answer("products", R"({"id":"x",})", "")},
      {"huge number", answer("products", R"({"id":"x","n":1e400})", "")},
      {"trailing comma", answer("products", odd + ",", "")},
      {"unclosed string", answer("products", R"({"id":"x})", "")},
      {"text after", answer("products", odd, "") + "x"},
  };
  const std::string other = "ffffffffffffffffffffffff";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.body.size(), 1u << 20);
    StorePtr st = St();
    const std::vector<std::string> none;
    for (const std::string& site : {std::string(kShop), other}) {
      ASSERT_TRUE(st->ApplyPull(site, {}, &none, nullptr, {}).Err.ok());
      ASSERT_TRUE(st->Put(site, "cursor", "1").ok());
    }
    Answer(c.body);
    SyncEngine::PullOutcome piecewise = engine->pullOnce(st, kShop, true);
    std::optional<Obj> whole = ParseJ(c.body);
    if (!whole) {
      EXPECT_EQ(st->Get(kShop, "cursor"), "1");
      EXPECT_EQ(st->ProductTotal(kShop), 0);
      continue;
    }
    AppliedPull once = ApplyPullBody(*st, other, *whole, true, clock.NowMs());
    ASSERT_TRUE(once.err.ok());
    EXPECT_EQ(piecewise.change.Products, once.change.Products);
    EXPECT_EQ(piecewise.change.Deleted, once.change.Deleted);
    EXPECT_EQ(piecewise.change.Cats, once.change.Cats);
    for (const char* k : {"cursor", "shift", "vat", "shop_base", "last_full", "prod_ready"}) {
      EXPECT_EQ(st->Get(kShop, k), st->Get(other, k)) << k;
    }
    EXPECT_EQ(st->Categories(kShop), st->Categories(other));
    std::vector<ProductRow> a = st->SearchBy(kShop, "", "", "", "name", 5000, 0).Rows;
    std::vector<ProductRow> b = st->SearchBy(other, "", "", "", "name", 5000, 0).Rows;
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      b[i].SiteID = a[i].SiteID;
      EXPECT_EQ(a[i], b[i]) << a[i].ID;
    }
  }
}

TEST_F(PullTest, ServerTimeOnlyRises) {
  StorePtr st = St();
  // The store compares in the write itself, so a push and a pull raising
  // the time at once cannot put an older one over a newer one.
  auto note = [&](int64_t t) {
    KVWrites w;
    serverTimeWrite(t, w);
    ASSERT_TRUE(st->PutAll(kShop, w).ok());
  };
  EXPECT_EQ(ServerSeen(*st, kShop), 0);
  note(1000);
  for (int64_t t : {0, -5, 999, 1000}) {
    note(t);
    EXPECT_EQ(ServerSeen(*st, kShop), 1000) << t;
  }
  note(1001);
  EXPECT_EQ(ServerSeen(*st, kShop), 1001);
  // From a pull answer too.
  Answer(R"({"success":true,"cursor":1,"server_time":1760000005000})");
  EXPECT_TRUE(engine->pull(st, kShop));
  EXPECT_EQ(ServerSeen(*st, kShop), 1760000005000);
}

// A pull asked for before a push marked rows of the shop brings the
// server's shift as it was before those rows: it must not replace the push's
// newer shift (the sale would then be neither pending nor in the shift, and
// the expected cash would fall back), while the rest of the pull applies.
// The server time belongs with the rows it came with: a merge that fails
// half way keeps neither.
TEST_F(PullTest, AMergeThatFailsKeepsNoServerTime) {
  StorePtr st = St();
  auto outside = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(st->Path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  outside(
      "CREATE TRIGGER refuse BEFORE INSERT ON products WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Answer(R"({"success":true,"cursor":3,"server_time":1760000005000,"products":[)" + Product("a") +
         "," + Product("bad") + R"(],"product_ids":["a","bad"]})");
  EXPECT_TRUE(engine->pull(st, kShop));
  EXPECT_NE(engine->CurrentStatus().Notice.find("refused"), std::string::npos)
      << engine->CurrentStatus().Notice;
  EXPECT_EQ(ServerSeen(*st, kShop), 0);
  EXPECT_TRUE(StoredIDs().empty());
  outside("DROP TRIGGER refuse");
  EXPECT_TRUE(engine->pull(st, kShop));
  EXPECT_EQ(ServerSeen(*st, kShop), 1760000005000);
  EXPECT_EQ(StoredIDs(), (std::vector<std::string>{"a", "bad"}));
}

TEST_F(PullTest, APullAskedBeforeAPushKeepsThePushsNewerShift) {
  auto shift = [](int expected) {
    return R"({"expected":)" + std::to_string(expected) + R"(,"id":"s1","number":3,"status":"open"})";
  };
  auto pullAnswer = [&](int expected, int cursor) {
    return R"({"success":true,"cursor":)" + std::to_string(cursor) +
           R"(,"has_shift":true,"shift":)" + shift(expected) + "}";
  };
  ASSERT_TRUE(St()->Put(kShop, "shift", shift(100)).ok());
  Queue("sale-0001", "sale", kShop,
        R"({"items":[{"product_id":"p","qty":1,"price":50,"name":"P"}],"pay":"cash"})");
  EXPECT_EQ(jNum(*ledger(*St(), kShop).current, "expected"), 150);
  std::atomic<int> pulls{0};
  std::atomic<bool> checked{false};
  svc.SetHandler([&](const Req& r) {
    if (r.path.find("/sync/push") != std::string::npos)
      return FakeService::Ok(PushAnswer({{"sale-0001", "ok"}}, R"("shift":)" + shift(150)));
    if (++pulls == 1) {
      // The server answers as of before the sale; the push lands meanwhile.
      engine->PushSite(St(), kShop, "");
      return FakeService::Ok(pullAnswer(100, 7));
    }
    // The pull that follows the push waits until the first one is checked.
    AwaitTrue([&] { return checked.load(); });
    return FakeService::Ok(pullAnswer(150, 8));
  });
  EXPECT_TRUE(engine->pull(St(), kShop));
  EXPECT_EQ(Row("sale-0001").Status, "done");
  EXPECT_EQ(St()->Get(kShop, "shift"), shift(150));
  EXPECT_EQ(jNum(*ledger(*St(), kShop).current, "expected"), 150);
  EXPECT_EQ(St()->Get(kShop, "cursor"), "7");
  checked = true;
  // The pull asked for after the push's marks applies its shift.
  ASSERT_TRUE(engine->AwaitPulls(2));
  EXPECT_EQ(St()->Get(kShop, "cursor"), "8");
  EXPECT_EQ(St()->Get(kShop, "shift"), shift(150));
  svc.SetHandler(nullptr);
}

// The same for a shift the server gave outside a push while a pull asked
// for before it was under way: a register write sent to the server directly
// because the page had not yet said who is signed in (no database to queue
// it in), and a shift read. Its shift is newer than the pull's, which must
// not bring back a closed register open, or an opened one closed.
TEST_F(PullTest, APullAskedBeforeADirectShiftKeepsTheDirectShift) {
  const std::string open = R"({"id":"s2","number":4,"status":"open"})";
  struct Case {
    const char* what;
    std::string stored, method, endpoint;
    int status;
    std::string answer, pulledShift, want;
    int64_t number;
    bool beforeSignIn;
  } cases[] = {
      {"opened directly", "null", "POST", "/pos-shift/open", 200,
       R"({"success":true,"shift":)" + open + "}", R"("has_shift":false)", open, 4, true},
      {"closed directly", open, "POST", "/pos-shift/close", 200,
       R"({"success":true,"shift":null,"closed":{"id":"s2","number":4,"status":"closed"}})",
       R"("has_shift":true,"shift":)" + open, "null", 4, true},
      {"read", "null", "GET", "/pos-shift", 200, R"({"success":true,"shift":)" + open + "}",
       R"("has_shift":false)", open, 4, false},
      // A refused write changed nothing at the server: the pull's shift holds.
      {"refused directly", open, "POST", "/pos-shift/close", 409,
       R"({"success":false,"shift":)" + open + "}", R"("has_shift":false)", "null", 3, true},
  };
  int cursor = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(St()->Put(kShop, "shift", c.stored).ok());
    ASSERT_TRUE(St()->Put(kShop, "last_number", "3").ok());
    const std::string pulled =
        R"({"success":true,"cursor":)" + std::to_string(++cursor) + "," + c.pulledShift + "}";
    mv::Answer direct;
    svc.SetHandler([&](const Req& r) {
      if (r.path.find("/sync/pull") != std::string::npos) {
        // The server answers as of before the write, which lands meanwhile.
        if (c.beforeSignIn) svc.SetMobile("");
        direct = engine->Handle(c.method, Shop(c.endpoint), c.method == "GET" ? "" : "{}", "en");
        return FakeService::Ok(pulled);
      }
      if (r.path == Shop(c.endpoint)) {
        // Signed in while the write was under way: the database is open.
        svc.SetMobile(kPhone);
        return FakeService::Code(c.status, c.answer);
      }
      return FakeService::Code(404);
    });
    EXPECT_TRUE(engine->pull(St(), kShop));
    svc.SetHandler(nullptr);
    EXPECT_EQ(direct.status, c.status) << direct.body;
    EXPECT_TRUE(St()->Pending(kShop).empty()) << "nothing was queued";
    EXPECT_EQ(St()->Get(kShop, "cursor"), std::to_string(cursor)) << "the rest of the pull applies";
    EXPECT_EQ(St()->Get(kShop, "shift"), c.want);
    EXPECT_EQ(lastNumber(*St(), kShop), c.number);
  }
}

// A shift read answered after a push stored its shift may carry the shift
// as it was before the push: it must not replace the push's.
TEST_F(PullTest, AShiftReadKeepsTheShiftAPushStoredMeanwhile) {
  auto shift = [](int expected) {
    return R"({"expected":)" + std::to_string(expected) +
           R"(,"id":"s1","number":3,"status":"open"})";
  };
  ASSERT_TRUE(St()->Put(kShop, "shift", shift(100)).ok());
  Queue("sale-0001", "sale", kShop,
        R"({"items":[{"product_id":"p","qty":1,"price":50,"name":"P"}],"pay":"cash"})");
  svc.SetHandler([&](const Req& r) {
    if (r.path.find("/sync/push") != std::string::npos)
      return FakeService::Ok(PushAnswer({{"sale-0001", "ok"}}, R"("shift":)" + shift(150)));
    if (r.path == Shop("/pos-shift")) {
      engine->PushSite(St(), kShop, "");
      return FakeService::Ok(R"({"success":true,"shift":)" + shift(100) + "}");
    }
    return FakeService::Code(404);  // the pull after the push: changes nothing
  });
  mv::Answer a = engine->Handle("GET", Shop("/pos-shift"), "", "en");
  ASSERT_TRUE(engine->AwaitPulls(1));
  svc.SetHandler(nullptr);
  EXPECT_EQ(Row("sale-0001").Status, "done");
  EXPECT_EQ(St()->Get(kShop, "shift"), shift(150));
  EXPECT_EQ(jNum(jObj(J(a.body), "shift"), "expected"), 150) << a.body;
  // With nothing stored meanwhile, a read stores what it read.
  svc.On("GET", Shop("/pos-shift"), FakeService::Ok(R"({"success":true,"shift":null})"));
  engine->Handle("GET", Shop("/pos-shift"), "", "en");
  EXPECT_EQ(St()->Get(kShop, "shift"), "null");
}

}  // namespace
}  // namespace mv::testing
