// The response cache: keys, what may be stored, the offline lookups and the
// plan for panel writes.
#include "offline/engine/response_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "offline/support/engine_fixture.h"

namespace mv::testing {
namespace {

// Each row pairs a request URL with the key it must share with equivalent requests. The names _,
// t, ts, nocache and mvnet are dropped, the remaining pairs are sorted, and names and values are
// decoded and encoded again. Sorting is by text and repeats are kept, so a=2, a=10, a=1 becomes
// a=1, a=10, a=2. A space sent as + or %20 comes out as +, and hex digits come out in upper case.
// A pair with a semicolon or a broken escape is dropped whole, while a bare flag becomes flag=
// with an empty value.
TEST(CacheKeyTest, NormalisedKeys) {
  const std::string p = "/api/store/" + kSite + "/orders";
  struct Case {
    std::string url, key;
  } cases[] = {
      {p + "?b=2&a=1&_=99", p + "?a=1&b=2"},
      {p + "?a=1&b=2&t=5", p + "?a=1&b=2"},
      {p + "?nocache=1", p},
      {p + "?ts=1&mvnet=0&_=3", p},
      {p, p},
      {p + "?", p},
      {p + "?q=a+b", p + "?q=a+b"},
      {p + "?q=a%20b", p + "?q=a+b"},
      {p + "?x=1;y=2&a=1", p + "?a=1"},
      {p + "?bad=%zz&a=1&%g1=2", p + "?a=1"},
      {p + "?a=2&a=10&a=1", p + "?a=1&a=10&a=2"},
      {p + "?flag&&a=", p + "?a=&flag="},
      {p + "?s=%c3%a9~*/", p + "?s=%C3%A9~%2A%2F"},
      {p + "?k%2Fey=v", p + "?k%2Fey=v"},
  };
  for (const Case& c : cases) {
    std::optional<CacheKeyParts> k = CacheKey(c.url);
    // Stops the test on an empty result, because the checks below read through the optional.
    ASSERT_TRUE(k.has_value()) << c.url;
    EXPECT_EQ(k->key, c.key) << c.url;
    // The path leaves the query out even when the key keeps one, so different pages of one list
    // have different keys but the same path.
    EXPECT_EQ(k->path, p) << c.url;
    EXPECT_EQ(k->site, kSite) << c.url;
  }
}

// The path alone decides here. /api/me is matched whole, so /api/me/x is refused, while /live and
// /export also refuse longer names such as /live-stats and /exports. Some refusals depend on a
// later segment: /sales-report may be stored but /sales-report/export may not. An upper-case shop
// id or a raw space also gives no key, although an escape such as %2B in the path is accepted.
TEST(CacheKeyTest, WhatMayBeCached) {
  const std::string s = "/api/store/" + kSite;
  for (const std::string& u :
       std::vector<std::string>{"/api/me", "/api/my-shops?x=1", s, s + "/orders/1/items",
                                s + "/a.b:c%2B+d", s + "/sales-report", s + "/a?b"}) {
    EXPECT_TRUE(CacheKey(u).has_value()) << u;
  }
  // A read outside a shop has a key too, with an empty string as its site.
  EXPECT_EQ(CacheKey("/api/me")->site, "");
  for (const std::string& u : std::vector<std::string>{s + "/live",
                                                       s + "/live?x=1",
                                                       s + "/live-stats",
                                                       s + "/sync/pull",
                                                       s + "/download/x",
                                                       s + "/upload/a",
                                                       s + "/backup/file",
                                                       s + "/export",
                                                       s + "/exports",
                                                       s + "/sales-report/export",
                                                       s + "/staff/1/doc/2",
                                                       s + "/staff-requests/1/doc/2",
                                                       s + "/orders/1/postex/label",
                                                       s + "/proformas/1/print",
                                                       s + "/ai-photo",
                                                       s + "/reveal-key",
                                                       "/api/other",
                                                       "/api/me/x",
                                                       "/api/store/0123456789ABCDEF01234567/orders",
                                                       s + "/a b",
                                                       "/x"}) {
    EXPECT_FALSE(CacheKey(u).has_value()) << u;
  }
}

// Leading spaces, tabs and line breaks are skipped, then the first character must be { or [. An
// empty or blank body has no such character and fails, and so does a quoted string, even though
// that is valid JSON.
TEST(LooksJSONTest, ObjectsAndListsOnly) {
  EXPECT_TRUE(looksJSON("{}"));
  EXPECT_TRUE(looksJSON(" \n\t[1]"));
  EXPECT_TRUE(looksJSON("\r\n{\"a\":1"));  // a prefix check, not a parse
  EXPECT_FALSE(looksJSON(""));
  EXPECT_FALSE(looksJSON("   "));
  EXPECT_FALSE(looksJSON("<html>"));
  EXPECT_FALSE(looksJSON("ok"));
  EXPECT_FALSE(looksJSON("\"text\""));
}

// Position in the path matters as much as the word. DELETE on /products/p1 is online only, but on
// /products/p1/images/2 it is not; /trash counts as the first segment but not after /x; /image
// counts at the end but not before /list. The query is ignored, and a write to the bare shop path
// or outside a shop needs the server.
TEST(OnlineOnlyTest, Paths) {
  const std::string s = "/api/store/" + kSite;
  struct Case {
    std::string method, url;
    bool online;
  } cases[] = {
      {"POST", s + "/orders/abc/refund", true},
      {"POST", s + "/orders/abc/refund/x", true},
      {"POST", s + "/sync/push", true},
      {"PUT", s + "/sync/", true},
      {"DELETE", s + "/products/p1", true},
      {"DELETE", s + "/orders/o1?x=1", true},
      {"DELETE", s + "/warehouses/w1", true},
      {"DELETE", s + "/products/p1/images/2", false},
      {"PUT", s + "/products/p1", false},
      {"POST", "/api/me", true},
      {"POST", "/api/other/x", true},
      {"POST", s, true},
      {"POST", s + "?a=1", true},
      {"PUT", s + "/", true},
      {"POST", s + "/?a=1", true},
      {"POST", s + "/api-token", true},
      {"POST", s + "/x/courier/y", true},
      {"POST", s + "/orders/1/postex", true},
      {"POST", s + "/cheque-image/1", true},
      {"POST", s + "/trash/empty", true},
      {"POST", s + "/x/trash", false},
      {"POST", s + "/products/1/image", true},
      {"POST", s + "/products/1/image/list", false},
      {"POST", s + "/staff/1/doc", true},
      {"POST", s + "/payment", true},
      {"POST", s + "/notes/payment", false},
      {"POST", s + "/orders", false},
      {"PATCH", s + "/settings", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnlineOnly(c.method, c.url), c.online) << c.method << " " << c.url;
  }
}

class ResponseCacheTest : public EngineFixture {};

// The plan is decided in steps. A request that is online only stays "online" whatever the
// connection or queue. Any other write is "queue" when the host is unusable or the same shop
// already has a waiting row, and "direct" otherwise.
TEST_F(ResponseCacheTest, WritePlans) {
  const std::string s = "/api/store/" + kSite;
  // This call opens the database. WritePlan looks only at a store that is already open, so it has
  // to come before the checks that expect "direct".
  ASSERT_NE(engine->store(), nullptr);
  EXPECT_EQ(engine->WritePlan("POST", s + "/orders/o1/refund"), "online");
  EXPECT_EQ(engine->WritePlan("POST", s + "/sync/anything"), "online");
  EXPECT_EQ(engine->WritePlan("DELETE", s + "/products/p1"), "online");
  EXPECT_EQ(engine->WritePlan("POST", "/api/me"), "online");
  EXPECT_EQ(engine->WritePlan("PUT", s + "/products/p1"), "direct");
  QueueSale("ref-other-1", "p1", 1, kOther);  // another shop's queue is no reason
  EXPECT_EQ(engine->WritePlan("PUT", s + "/products/p1"), "direct");
  // With a row of the same shop waiting, a new write has to line up behind it, even though the
  // server is usable.
  QueueSale("ref-0001", "p1", 1);
  EXPECT_EQ(engine->WritePlan("PUT", s + "/products/p1?x=1"), "queue");
  host.SetUsable(false);
  EXPECT_EQ(engine->WritePlan("POST", s + "/sync/push"), "online");
  // An empty mobile means no account and so no store. The unusable host is then reason enough to
  // queue, and once it is usable again the row queued above can no longer hold the write back.
  host.SetMobile("");
  EXPECT_EQ(engine->WritePlan("PUT", s + "/products/p1"), "queue");
  host.SetUsable(true);
  EXPECT_EQ(engine->WritePlan("PUT", s + "/products/p1"), "direct");  // no store
}

// The UI thread's calls never open the database (an open can wait out
// another process's lock): until the engine has opened it elsewhere they
// answer as with no store, except that a write waits its turn while it is
// not known whether others wait in the queue.
TEST_F(ResponseCacheTest, UIThreadCallsUseOnlyAnOpenStore) {
  const std::string s = "/api/store/" + kSite, db = folder / ("offline/" + FileName(kMobile));
  SetOpenRetryForTesting(std::chrono::milliseconds(0));
  std::filesystem::create_directories(db);  // a folder where the file should be
  EXPECT_EQ(engine->store(), nullptr);
  EXPECT_EQ(engine->WritePlan("PUT", s + "/products/p1"),
            "direct");  // no database: nothing to wait for
  // remove() deletes a directory only if it is empty. The name must be free again before the real
  // database file can be created under it.
  std::filesystem::remove(db);
  {
    // The inner block ends the life of st before CloseAll(), so the test itself holds no store
    // when everything is closed. The rows written here give the later checks something to find on
    // disk.
    StorePtr st = *OpenStore(folder / "offline", kMobile, "");
    st->CachePut(kSite, s + "/orders", s + "/orders", "[1]", 1);
    OutboxRow r;
    r.ClientRef = "ref-0001";
    r.SiteID = kSite;
    r.Kind = "sale";
    r.Data = "{}";
    ASSERT_TRUE(st->InsertOp(r).ok());
  }
  CloseAll();
  SetOpenRetryForTesting(std::chrono::seconds(5));

  // The waiting sale is on disk, but this answer does not come from reading it: with the store
  // closed, the state of the queue is unknown, and unknown means wait.
  EXPECT_EQ(engine->WritePlan("PUT", s + "/products/p1"), "queue");
  EXPECT_EQ(engine->WritePlan("POST", "/api/me"), "online");
  // "[1]" was stored for this URL, yet a closed store counts as a miss, and CacheGet below gives
  // the 503 offline answer.
  EXPECT_EQ(engine->CacheGetExact(s + "/orders"), std::nullopt);
  EXPECT_EQ(engine->CacheGet(s + "/orders", "en").status, 503);
  // Shows that none of the four calls above opened the database as a side effect.
  EXPECT_EQ(OpenedStore(kMobile), nullptr);

  ASSERT_NE(engine->store(), nullptr);  // as the cycle or a request task opens it
  // The same plan as before the open, but now because ref-0001 is seen in the queue.
  EXPECT_EQ(engine->WritePlan("PUT", s + "/products/p1"), "queue");
  EXPECT_EQ(engine->CacheGetExact(s + "/orders"), "[1]");
  EXPECT_EQ(engine->CacheGet(s + "/orders", "en"), (Answer{200, "[1]"}));
}

TEST_F(ResponseCacheTest, StoresJSONAndAnswersExactly) {
  const std::string url = Shop("/orders?page=1&_=5");
  // The body is kept byte for byte, including the leading blank and line break, and the _
  // parameter does not become part of the key.
  engine->CachePut(url, " \n[1,2]");
  EXPECT_EQ(engine->CacheGetExact(Shop("/orders?page=1")), " \n[1,2]");
  EXPECT_EQ(engine->CacheGet(Shop("/orders?_=9&page=1"), "en"), (Answer{200, " \n[1,2]"}));
  // Exact means exact: another page is not it.
  EXPECT_EQ(engine->CacheGetExact(Shop("/orders?page=2")), std::nullopt);
}

TEST_F(ResponseCacheTest, NeverStoresTextHTMLOrHugeBodies) {
  engine->CachePut(Shop("/a"), "<html></html>");
  engine->CachePut(Shop("/b"), "plain");
  // The two brackets make this body kMaxCachedBody + 2 bytes long, just over the limit. The body
  // for /d is exactly kMaxCachedBody bytes and must be stored, so the limit itself is allowed.
  std::string huge = "[" + std::string(kMaxCachedBody, ' ') + "]";
  engine->CachePut(Shop("/c"), huge);
  std::string limit = "[" + std::string(kMaxCachedBody - 2, ' ') + "]";
  engine->CachePut(Shop("/d"), limit);
  // A valid JSON body does not help here: the path has no cache key, so nothing is stored.
  engine->CachePut(Shop("/live"), "{}");
  EXPECT_EQ(engine->CacheGetExact(Shop("/a")), std::nullopt);
  EXPECT_EQ(engine->CacheGetExact(Shop("/b")), std::nullopt);
  EXPECT_EQ(engine->CacheGetExact(Shop("/c")), std::nullopt);
  EXPECT_EQ(engine->CacheGetExact(Shop("/d")), limit);
  EXPECT_EQ(engine->CacheGetExact(Shop("/live")), std::nullopt);
}

TEST_F(ResponseCacheTest, OfflinePageTwoGetsTheNewestStoredPage) {
  engine->CachePut(Shop("/orders?page=1"), R"({"page":1})");
  // Gives the two pages different times, so that page 3 is clearly the newest.
  clock.Advance(10);
  engine->CachePut(Shop("/orders?page=3"), R"({"page":3})");
  // Page 2 has no entry of its own, so the newest one with the same path and shop stands in for
  // it. An exact match comes first: page 1 below gets its own older body, not page 3.
  EXPECT_EQ(engine->CacheGet(Shop("/orders?page=2"), "en"), (Answer{200, R"({"page":3})"}));
  EXPECT_EQ(engine->CacheGet(Shop("/orders?page=1"), "en"), (Answer{200, R"({"page":1})"}));
  // Another shop's list is not used.
  EXPECT_EQ(engine->CacheGet(Shop("/orders", kOther), "en").status, 503);
}

TEST_F(ResponseCacheTest, ReadsWithoutAShopAreCachedToo) {
  engine->CachePut("/api/me?t=1", R"({"name":"Sara"})");
  EXPECT_EQ(engine->CacheGet("/api/me", "en"), (Answer{200, R"({"name":"Sara"})"}));
}

// With no stored response, the answer is built from the shop's local catalogue and marked offline.
// costPrice is repeated at the top level when the product has that field: null stays null, and a
// product without it gets none. The bodies are compared as text, so the sorted order of the keys
// matters.
TEST_F(ResponseCacheTest, ProductFromTheCatalogueWhenNothingIsStored) {
  AddProducts({J(R"({"id":"p1","name":"Tea","costPrice":70})"),
               J(R"({"id":"p2","name":"Cup","costPrice":null})"),
               J(R"({"id":"p3","name":"Pot"})")});
  EXPECT_EQ(engine->CacheGet(Shop("/products/p1"), "en"),
            (Answer{200, R"({"costPrice":70,"offline":true,"product":{"costPrice":70,"id":"p1",)"
                         R"("name":"Tea"},"success":true})"}));
  EXPECT_EQ(engine->CacheGet(Shop("/products/p2"), "en").body,
            R"({"costPrice":null,"offline":true,"product":{"costPrice":null,"id":"p2",)"
            R"("name":"Cup"},"success":true})");
  EXPECT_EQ(engine->CacheGet(Shop("/products/p3?x=1"), "en").body,
            R"({"offline":true,"product":{"id":"p3","name":"Pot"},"success":true})");
  // An id that is not in the catalogue, or a product asked for under another shop, ends in the
  // normal 503.
  EXPECT_EQ(engine->CacheGet(Shop("/products/nope"), "en").status, 503);
  EXPECT_EQ(engine->CacheGet(Shop("/products/p1", kOther), "en").status, 503);
}

TEST_F(ResponseCacheTest, OfflineAnswerInThePagesLanguage) {
  Obj en = J(engine->CacheGet(Shop("/orders"), "en").body);
  EXPECT_EQ(jStr(en, "message"), "This needs the internet");
  EXPECT_FALSE(jBool(en, "success"));
  EXPECT_TRUE(jBool(en, "offline"));
  EXPECT_EQ(jStr(J(engine->CacheGet(Shop("/live"), "ar").body), "message"),
            std::string(texts("ar").needs_internet));
  host.SetMobile("");
  // Without an account there is no store to search, and the answer is still a full 503 body. The
  // unknown language "xx" falls back to the "fa" text.
  Answer none = engine->CacheGet("/api/me", "xx");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(jStr(J(none.body), "message"), std::string(texts("fa").needs_internet));
  engine->CachePut("/api/me", "{}");  // no account: nothing stored, nothing breaks
  EXPECT_EQ(engine->CacheGetExact("/api/me"), std::nullopt);
}

}  // namespace
}  // namespace mv::testing
