// GET /products and /categories: local once the catalogue is complete, the
// server's answer before that, and the stock of queued sales taken off both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "offline/support/engine_fixture.h"

namespace mv::testing {
namespace {

// Gives the tests their common steps: fill the local copy, ask through engine->Handle as a page
// would, and pick the ids out of the answer. Who answers depends on what a test sets up before
// asking: SetReady marks the copy complete, and host.SetUsable(false) takes the server away.
class CatalogTest : public EngineFixture {
 protected:
  // n products p01..pNN named so that sort=name keeps that order.
  void AddNumbered(int n) {
    std::vector<Obj> records;
    for (int i = 1; i <= n; ++i) {
      // Two digits keep p02 ahead of p10 when names are sorted as text; ids up to p99 need four
      // bytes with the terminator.
      char id[8];
      std::snprintf(id, sizeof id, "p%02d", i);
      Obj o;
      o["id"] = id;
      o["name"] = std::string("Item ") + id;
      o["quantity"] = 5.0;
      records.push_back(o);
    }
    AddProducts(records);
  }
  // Expects status 200 and a JSON object, so tests of refusals call Handle directly. rest may
  // carry a query string.
  Obj Get(const std::string& rest) {
    Answer a = engine->Handle("GET", Shop(rest), "", "en");
    EXPECT_EQ(a.status, 200) << rest << " " << a.body;
    return J(a.body);
  }
  // Keeps the order of the answer and gives an empty list when products is missing or not a list.
  // Each entry must be an object, so this does not suit the server answer below that contains a
  // bare 7.
  static std::vector<std::string> Ids(const Obj& answer) {
    std::vector<std::string> out;
    if (const Arr* list = jArr(answer, "products")) {
      for (const Val& p : *list) out.push_back(jStr(&p.as_object(), "id"));
    }
    return out;
  }
};

TEST_F(CatalogTest, OfflineWithACompleteCopyAnswersLocallyAtOnce) {
  AddProducts({J(R"({"id":"p1","name":"Green tea","quantity":4})"),
               J(R"({"id":"p2","name":"Coffee","quantity":1})")});
  SetReady();
  engine->MarkDirtyWrite(kSite);  // even a dirty shop: offline there is no pull
  host.SetUsable(false);
  Obj a = Get("/products?q=tea");
  EXPECT_TRUE(jBool(a, "success"));
  EXPECT_TRUE(jBool(a, "local"));
  EXPECT_TRUE(jBool(a, "offline"));
  // total counts the matches for q=tea, not the two products stored.
  EXPECT_EQ(jInt(a, "total"), 1);
  EXPECT_EQ(jStr(a, "shopBase"), "");
  EXPECT_THAT(Ids(a), ::testing::ElementsAre("p1"));
  // The dirty mark set above must cause neither a pull nor any other request while the host cannot
  // be used.
  EXPECT_EQ(engine->pulls, 0);
  EXPECT_TRUE(host.Requests().empty());
}

TEST_F(CatalogTest, OnlineLocalAnswerSaysNotOffline) {
  AddNumbered(3);
  SetReady();
  Obj a = Get("/products");
  EXPECT_TRUE(jBool(a, "local"));
  EXPECT_FALSE(jBool(a, "offline"));
  // jBool also gives false for a missing member, so this shows that offline is really written out
  // as false.
  EXPECT_TRUE(has(a, "offline"));
  EXPECT_TRUE(host.Requests().empty());  // a clean shop needs no pull
}

TEST_F(CatalogTest, PageSizeAndPageRules) {
  AddNumbered(60);
  SetReady();
  host.SetUsable(false);
  // A bad per falls back to 24 and not to the nearest limit: 201 gives 24, while 1 and 200 are
  // taken as they are. A bad page falls back to 1. With 60 products, page 3 starts after 2 * 24 =
  // 48 of them, at p49, and holds the 12 that are left. A page past the end is empty but still
  // reports the full total.
  struct Case {
    std::string query;
    size_t count;
    std::string first;
  } cases[] = {
      {"", 24, "p01"},
      {"per=0", 24, "p01"},
      {"per=-5", 24, "p01"},
      {"per=500", 24, "p01"},
      {"per=201", 24, "p01"},
      {"per=abc", 24, "p01"},
      {"per=2.5", 24, "p01"},
      {"per=0x10", 24, "p01"},
      {"per=%2010", 24, "p01"},  // " 10": decimal digits only
      {"per=1e1", 24, "p01"},
      {"per=+10", 24, "p01"},    // "+" is a space in a query
      {"per=200", 60, "p01"},
      {"per=1", 1, "p01"},
      {"page=0", 24, "p01"},
      {"page=abc", 24, "p01"},
      {"page=-3", 24, "p01"},
      {"page=3.5", 24, "p01"},
      {"page=0x3", 24, "p01"},
      {"page=1", 24, "p01"},
      {"page=3", 12, "p49"},
      {"page=3&per=24", 12, "p49"},
      {"page=2&per=50", 10, "p51"},
      {"page=4", 0, ""},
      {"page=99999999999999999", 0, ""},
  };
  for (const Case& c : cases) {
    Obj a = Get("/products?sort=name&" + c.query);
    std::vector<std::string> ids = Ids(a);
    EXPECT_EQ(ids.size(), c.count) << c.query;
    EXPECT_EQ(ids.empty() ? "" : ids[0], c.first) << c.query;
    EXPECT_EQ(jInt(a, "total"), 60) << c.query;
  }
}

TEST_F(CatalogTest, FiltersReachTheSearch) {
  AddProducts(
      {J(R"({"id":"a","name":"Tea","categoryId":"c1","quantity":0,"createdAt":"2024-01-01T00:00:00Z"})"),
       J(R"({"id":"b","name":"Tea pot","categoryId":"c2","quantity":3,"createdAt":"2024-02-01T00:00:00Z"})"),
       J(R"({"id":"c","name":"Cup","categoryId":"c1","quantity":2,"createdAt":"2024-03-01T00:00:00Z"})")});
  SetReady();
  host.SetUsable(false);
  EXPECT_THAT(Ids(Get("/products")), ::testing::ElementsAre("c", "b", "a"));  // newest first
  EXPECT_THAT(Ids(Get("/products?sort=oldest")), ::testing::ElementsAre("a", "b", "c"));
  EXPECT_THAT(Ids(Get("/products?category=c1&sort=name")), ::testing::ElementsAre("c", "a"));
  // Both filters must hold: a matches tea but has quantity 0, and c is in stock but does not match
  // tea.
  EXPECT_THAT(Ids(Get("/products?status=in_stock&q=tea")), ::testing::ElementsAre("b"));
  EXPECT_THAT(Ids(Get("/products?status=out_of_stock")), ::testing::ElementsAre("a"));
  EXPECT_THAT(Ids(Get("/products?q=%DB%B1")), ::testing::IsEmpty());  // Persian 1: no code has 1
}

TEST_F(CatalogTest, QueuedSalesLowerTheStockLocally) {
  AddProducts({J(R"({"id":"p1","name":"Tea","quantity":10})"),
               J(R"({"id":"p2","name":"Cup","quantity":10,"sellable":9})"),
               J(R"({"id":"p3","name":"Pot","quantity":10})")});
  SetReady();
  // Two of the three sales are for p2, so their quantities have to add up: 3 + 1 = 4.
  QueueSale("ref-0001", "p1", 2);
  QueueSale("ref-0002", "p2", 3);
  QueueSale("ref-0003", "p2", 1);
  host.SetUsable(false);
  Obj a = Get("/products?sort=name");
  const Arr& list = *jArr(a, "products");
  ASSERT_EQ(list.size(), 3u);
  // Sorted by name the rows are Cup, Pot, Tea, which is not the order of the ids.
  const Obj& cup = list[0].as_object();
  const Obj& pot = list[1].as_object();
  const Obj& tea = list[2].as_object();
  EXPECT_EQ(jInt(tea, "quantity"), 8);
  // sellable is lowered where a record has it and must not be added where it does not.
  EXPECT_FALSE(has(tea, "sellable"));
  // Four sold come off both numbers: quantity goes from 10 to 6 and sellable from 9 to 5.
  EXPECT_EQ(jInt(cup, "quantity"), 6);
  EXPECT_EQ(jInt(cup, "sellable"), 5);
  EXPECT_EQ(jInt(pot, "quantity"), 10);
}

TEST_F(CatalogTest, BeforeTheFirstFullPullTheServerAnswersWithTheOverlay) {
  QueueSale("ref-0001", "p1", 2);
  // The bare 7 in the list is not a product: the overlay must step over it and leave it in its
  // place in the answer.
  host.On(
      "GET", Shop("/products"),
      FakeHost::Ok(
          R"({"success":true,"shopBase":"https://shop.example/",)"
          R"("products":[{"id":"p1","quantity":10},{"id":"p2","quantity":1,"sellable":1},7]})"));
  Obj a = Get("/products?q=x&page=2");
  // The missing local member marks this as the server's answer. Only the queued sale is taken off:
  // p1 goes from 10 to 8, and p2 keeps its 1.
  EXPECT_FALSE(has(a, "local"));
  const Arr& list = *jArr(a, "products");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(jInt(list[0].as_object(), "quantity"), 8);
  EXPECT_FALSE(has(list[0].as_object(), "sellable"));
  EXPECT_EQ(jInt(list[1].as_object(), "sellable"), 1);
  EXPECT_EQ(list[2], Val(7.0));
  std::vector<FakeHost::Request> r = host.Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, Shop("/products?q=x&page=2"));  // the page's own query

  // The shop base is kept for the local answers that follow.
  AddNumbered(1);
  SetReady();
  EXPECT_EQ(jStr(Get("/products"), "shopBase"), "https://shop.example/");
}

TEST_F(CatalogTest, ServerRefusalsPassAndFailuresFallBackToTheLocalCopy) {
  AddNumbered(2);  // not ready: the server is asked first
  // Server errors, no reply, a redirect and a 200 whose body is not a JSON object all count as
  // failures. The local copy then answers, although it is not complete.
  struct Case {
    FakeHost::Reply reply;
    bool local;
  } cases[] = {
      {FakeHost::Code(500, "oops"), true},
      {FakeHost::Code(503, ""), true},
      {FakeHost::Fail(), true},
      {FakeHost::Ok("[1,2]"), true},
      {FakeHost::Ok("not json"), true},
      {FakeHost::Code(302, "{}"), true},
  };
  for (const Case& c : cases) {
    host.On("GET", Shop("/products"), c.reply);
    Obj a = Get("/products");
    EXPECT_TRUE(jBool(a, "local")) << c.reply.status << c.reply.body;
    EXPECT_EQ(jInt(a, "total"), 2);
  }
  // 401 and 403 are refusals, not failures: status and body reach the page unchanged, even a body
  // that is not JSON, and the local copy must not hide them.
  host.On("GET", Shop("/products"), FakeHost::Code(401, R"({"message":"sign in"})"));
  EXPECT_EQ(engine->Handle("GET", Shop("/products"), "", "en"),
            (Answer{401, R"({"message":"sign in"})"}));
  host.On("GET", Shop("/categories"), FakeHost::Code(403, "no"));
  EXPECT_EQ(engine->Handle("GET", Shop("/categories"), "", "en"), (Answer{403, "no"}));
}

TEST_F(CatalogTest, NotReadyKicksTheCycle) {
  // Taken before Start, so the wake-up times below are counted from one fixed point.
  const int64_t t0 = clock.SteadyMs();
  engine->Start();
  // The first tick is due 2 s after the start. Waiting for the sleeper first matters: otherwise
  // the clock could move before the engine is waiting on it.
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 2000));
  clock.Advance(2000);
  // Advancing the clock only makes the tick due; it runs apart from this test, so its count is
  // polled.
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 1; }));
  host.SetUsable(false);
  // The clock stands at t0 + 2000 here, so a tick one second later falls at t0 + 3000.
  Get("/products");
  EXPECT_TRUE(clock.AwaitSleeper(t0 + 3000));  // woken: a tick follows in 1 s
}

TEST_F(CatalogTest, LocalCategoriesInStoredOrder) {
  SetReady();
  // Stored with b first, and the answer keeps that: object members are written in key order, but
  // the list is not sorted.
  ASSERT_TRUE(Store()
                  ->ReplaceCategories(
                      kSite, J(R"({"l":[{"id":"b","n":1},{"id":"a","n":2}]})").at("l").as_array())
                  .ok());
  host.SetUsable(false);
  EXPECT_EQ(engine->Handle("GET", Shop("/categories"), "", "en").body,
            R"({"categories":[{"id":"b","n":1},{"id":"a","n":2}],"local":true,"offline":true,)"
            R"("success":true})");
}

TEST_F(CatalogTest, NoStoredCategoriesIsAnEmptyList) {
  SetReady();
  // The host is usable, yet a clean and complete shop answers locally, so offline is false. The
  // list is written as [] rather than left out.
  EXPECT_EQ(engine->Handle("GET", Shop("/categories"), "", "en").body,
            R"({"categories":[],"local":true,"offline":false,"success":true})");
}

TEST_F(CatalogTest, ServerCategoriesReplaceTheStoredOnes) {
  const std::string body = R"({"success":true,"categories":[{"id":"x"},3,{"id":"y"}]})";
  host.On("GET", Shop("/categories"), FakeHost::Ok(body));
  // The page gets the body exactly as sent, with the 3 in it, while the stored copy takes only the
  // objects.
  EXPECT_EQ(engine->Handle("GET", Shop("/categories?all=1"), "", "en"), (Answer{200, body}));
  EXPECT_THAT(Store()->Categories(kSite), ::testing::ElementsAre(R"({"id":"x"})", R"({"id":"y"})"));

  // An empty list clears them and is passed on.
  host.On("GET", Shop("/categories"), FakeHost::Ok(R"({"success":"true","categories":[]})"));
  // success is the string "true" in this reply and still counts, or the stored list would not be
  // cleared below.
  EXPECT_EQ(engine->Handle("GET", Shop("/categories"), "", "en").body,
            R"({"success":"true","categories":[]})");
  EXPECT_TRUE(Store()->Categories(kSite).empty());
}

TEST_F(CatalogTest, UnsuccessfulServerCategoriesGiveTheLocalFallback) {
  ASSERT_TRUE(
      Store()->ReplaceCategories(kSite, J(R"({"l":[{"id":"k"}]})").at("l").as_array()).ok());
  // The copy is not marked ready here, so the fallback carries offline as true and no local
  // member, even when the server did reply.
  const std::string fallback = R"({"categories":[{"id":"k"}],"offline":true,"success":true})";
  host.On("GET", Shop("/categories"), FakeHost::Ok(R"({"success":false,"categories":[]})"));
  EXPECT_EQ(engine->Handle("GET", Shop("/categories"), "", "en"), (Answer{200, fallback}));
  EXPECT_EQ(Store()->Categories(kSite).size(), 1u);  // untouched
  host.On("GET", Shop("/categories"), FakeHost::Code(502, ""));
  EXPECT_EQ(engine->Handle("GET", Shop("/categories"), "", "en"), (Answer{200, fallback}));
  host.SetUsable(false);
  // A host that cannot be used gives the same fallback as an unsuccessful reply or a 502.
  EXPECT_EQ(engine->Handle("GET", Shop("/categories"), "", "en"), (Answer{200, fallback}));
}

TEST_F(CatalogTest, ADirtyShopIsRefreshedBeforeALocalAnswer) {
  AddNumbered(1);
  SetReady();
  // Set up before the request, because the pull happens inside Get.
  host.On("GET", Shop("/sync/pull"), FakeHost::Ok(R"({"success":true})"));
  engine->MarkDirtyWrite(kSite);
  Get("/products");  // waits for the pull after the page's own write
  EXPECT_EQ(host.Count("GET", Shop("/sync/pull")), 1);
  // The successful pull clears the mark, which is why the next request makes none.
  EXPECT_FALSE(engine->isDirty(kSite));
  Get("/categories");  // clean now: no second pull
  EXPECT_EQ(host.Count("GET", Shop("/sync/pull")), 1);
}

}  // namespace
}  // namespace mv::testing
