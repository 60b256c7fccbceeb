// The warm-up: which reads it fetches and stores, pacing, order details,
// resuming an interrupted run, and how often it runs.
#include "offline/sync/warm_up.h"

#include <gtest/gtest.h>

#include "offline/engine/response_cache.h"
#include "offline/support/fake_service.h"

namespace mv::testing {
namespace {

using Req = FakeService::Request;

// An age of exactly 900000 ms (15 * 60000) is already due, 899999 is not. Warm times 0 and -1
// count as due as well.
TEST(WarmDueTest, AtMostEveryFifteenMinutes) {
  const int64_t now = 10000000;
  const std::pair<int64_t, bool> cases[] = {
      {0, true}, {-1, true}, {now, false}, {now - 899999, false}, {now - 900000, true}};
  for (auto [warmAt, due] : cases) EXPECT_EQ(WarmDue(warmAt, now), due) << warmAt;
}

// The bodies are searched as plain text, whether JSON, HTML or bare. The escaped
// "\/store-files\/s1\/a.jpg" and its plain form are one address, returned unescaped. b.PNG and
// /static/e.png are not picked up.
TEST(ImagesInTest, DistinctAddressesInOrderUpToTheLimit) {
  std::vector<std::string> bodies = {
      R"({"a":"\/store-files\/s1\/a.jpg","b":"/store-files/s1/a.jpg","c":"/store-files/x/b.PNG"})",
      R"(<img src="/store-files/s1/c.webp"> /store-files/s1/d.jpeg /static/e.png)",
      R"(/store-files/s1/e%20f.svg /store-files/s1/g.gif /store-files/s1/h.avif)",
  };
  EXPECT_EQ(ImagesIn(bodies, 100),
            (std::vector<std::string>{"/store-files/s1/a.jpg", "/store-files/s1/c.webp",
                                      "/store-files/s1/d.jpeg", "/store-files/s1/e%20f.svg",
                                      "/store-files/s1/g.gif", "/store-files/s1/h.avif"}));
  // The limit counts distinct addresses over all bodies: the second a.jpg takes no place, so the
  // second result is c.webp from the next body.
  EXPECT_EQ(ImagesIn(bodies, 2),
            (std::vector<std::string>{"/store-files/s1/a.jpg", "/store-files/s1/c.webp"}));
  EXPECT_TRUE(ImagesIn(bodies, 0).empty());
  EXPECT_TRUE(ImagesIn({}, 5).empty());
}

class WarmTest : public SyncFixture {
 protected:
  // Catch-all answer: a GET without a route of its own gets this small JSON body, which can be
  // stored.
  WarmTest() { svc.On("GET", "/", FakeService::Ok(R"({"success":true})")); }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const Req& r : svc.Requests()) out.push_back(r.path);
    return out;
  }
  std::string Base() { return Shop(""); }
  // The fixed part of every run, in order.
  std::vector<std::string> FixedReads() {
    // The two account reads lie outside the shop and go first. Tests index into this list, so its
    // order matters.
    std::vector<std::string> out = {"/api/me", "/api/my-shops"};
    for (const std::string& r : WarmList()) out.push_back(Base() + r);
    return out;
  }
  // Ids go alternately under "id" (even positions) and "_id" (odd), so both spellings must be
  // understood.
  static std::string OrdersBody(const std::vector<std::string>& ids) {
    std::string s = R"({"orders":[)";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) s += ',';
      s += (i % 2 ? R"({"_id":")" : R"({"id":")") + ids[i] + R"("})";
    }
    return s + "]}";
  }
  // 24 lower-case hex digits padded with zeros: 1 gives 23 zeros and a 1. The buffer also has room
  // for the end mark.
  static std::string Hex24(int n) {
    char b[32];
    std::snprintf(b, sizeof b, "%024x", n);
    return b;
  }
};

TEST_F(WarmTest, FetchesTheFixedListThenRecentReadsAndStoresThem) {
  ASSERT_EQ(WarmList().size(), 63u);
  StorePtr st = St();
  clock.Advance(-10000);
  // Three entries dated 10 s before the run. Only customers?page=2 is outside the fixed reads, so
  // it alone is appended; /overview and /api/me are not fetched twice.
  st->CachePut(kShop, Shop("/customers?page=2"), Shop("/customers"), "{}", clock.NowMs());
  st->CachePut(kShop, Shop("/overview"), Shop("/overview"), "{}", clock.NowMs());  // listed already
  st->CachePut("", "/api/me", "/api/me", "{}", clock.NowMs());
  clock.Advance(10000);
  int64_t start = clock.NowMs();

  EXPECT_TRUE(engine->Warm(st, kShop));
  // 2 + 63 fixed reads and 1 recent one make 66 requests, so the pacing check below wants at least
  // 65 * 120 = 7800 ms on the test clock.
  std::vector<std::string> want = FixedReads();
  want.push_back(Shop("/customers?page=2"));
  EXPECT_EQ(Paths(), want);
  for (const Req& r : svc.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.timeout, std::chrono::milliseconds(45000));
  }
  // Paced: 120 ms between fetched reads.
  EXPECT_GE(clock.NowMs() - start, 120 * static_cast<int64_t>(want.size() - 1));
  // The time kept is that of the run's end, not its start, and the status shows the same value.
  EXPECT_EQ(st->Get(kShop, "warm_at"), std::to_string(clock.NowMs()));
  EXPECT_EQ(engine->CurrentStatus().WarmAt, clock.NowMs());
  EXPECT_FALSE(engine->CurrentStatus().Warming);
  // Shop reads are stored under the shop, account reads under the empty shop name.
  EXPECT_EQ(st->CacheGet(kShop, Shop("/analytics")), R"({"success":true})");
  EXPECT_EQ(st->CacheGet("", "/api/my-shops"), R"({"success":true})");
}

TEST_F(WarmTest, FortyOrderDetailsFromTheOrdersList) {
  std::vector<std::string> ids;
  // Six ids that must be passed over: "abc123" is too short, the other has 24 digits but in upper
  // case. They use up none of the 40 places, so details 1 to 40 are fetched and 41 to 50 are not.
  for (int i = 0; i < 6; ++i) ids.push_back(i % 2 ? "ABCDEF0123456789ABCDEF01" : "abc123");
  for (int i = 0; i < 50; ++i) ids.push_back(Hex24(i + 1));
  svc.On("GET", Shop("/orders"), FakeService::Ok(OrdersBody(ids)), 1);
  EXPECT_TRUE(engine->Warm(St(), kShop));
  std::vector<std::string> details;
  for (const std::string& p : Paths()) {
    // The slash at the end of the prefix keeps the list read /orders itself out of the count.
    if (p.rfind(Shop("/orders/"), 0) == 0) details.push_back(p);
  }
  ASSERT_EQ(details.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(details[i], Shop("/orders/" + Hex24(i + 1)));
  EXPECT_EQ(Paths().back(), details.back()) << "details come after the rest of the list";
}

TEST_F(WarmTest, AnInterruptedRunResumesWhereItStopped) {
  // The eleventh read does not reach the server.
  std::atomic<int> n{0};
  svc.SetHandler(
      [&](const Req&) { return ++n == 11 ? FakeService::Fail() : FakeService::Ok("[]"); });
  StorePtr st = St();
  EXPECT_FALSE(engine->Warm(st, kShop));
  // A run that did not finish leaves no warm time, so it does not hold off the next one.
  EXPECT_EQ(st->Get(kShop, "warm_at"), "");
  std::vector<std::string> first = Paths();
  ASSERT_EQ(first.size(), 11u);
  EXPECT_EQ(st->CacheAt(kShop, first[10]), 0) << "an unreached read stores nothing";

  svc.ClearRequests();
  clock.Advance(20 * 60000);
  EXPECT_TRUE(engine->Warm(st, kShop));
  std::vector<std::string> second = Paths();
  // /orders is asked again first, since the ids for the details come from its answer. Then the run
  // goes on at index 10, the read that failed; the ten before it are not repeated.
  std::vector<std::string> want = {Shop("/orders")};
  std::vector<std::string> fixed = FixedReads();
  want.insert(want.end(), fixed.begin() + 10, fixed.end());
  EXPECT_EQ(second, want);

  // The next run starts over: everything again.
  svc.ClearRequests();
  clock.Advance(16 * 60000);
  EXPECT_TRUE(engine->Warm(st, kShop));
  EXPECT_EQ(Paths(), fixed);
}

TEST_F(WarmTest, AStaleUnfinishedRunStartsOver) {
  svc.SetHandler([&](const Req& r) {
    // A 503 ends the run, unlike the 500 in AnswersThatAreNotStoredDoNotStopTheRun.
    return r.path == Shop("/club") ? FakeService::Code(503, "") : FakeService::Ok("{}");
  });
  StorePtr st = St();
  EXPECT_FALSE(engine->Warm(st, kShop));
  svc.SetHandler(nullptr);
  svc.ClearRequests();
  // After 31 minutes the progress is too old to use; after 20, in the test above, it still
  // counted.
  clock.Advance(31 * 60000);
  EXPECT_TRUE(engine->Warm(st, kShop));
  EXPECT_EQ(Paths(), FixedReads());
}

TEST_F(WarmTest, AnswersThatAreNotStoredDoNotStopTheRun) {
  svc.On("GET", Shop("/overview"), FakeService::Code(404, "{}"));
  svc.On("GET", Shop("/analytics"), FakeService::Ok("<html>"));
  // Valid JSON, an empty array, but two bytes over the limit because of the brackets.
  svc.On("GET", Shop("/customers"), FakeService::Ok("[" + std::string(kMaxCachedBody, ' ') + "]"));
  svc.On("GET", Shop("/club"), FakeService::Code(500, "{}"));
  StorePtr st = St();
  EXPECT_TRUE(engine->Warm(st, kShop));
  for (const char* r : {"/overview", "/analytics", "/customers", "/club"}) {
    EXPECT_EQ(st->CacheAt(kShop, Shop(r)), 0) << r;
  }
  EXPECT_GT(st->CacheAt(kShop, Shop("/coupons")), 0);
  EXPECT_EQ(Paths(), FixedReads());
}

TEST_F(WarmTest, GoingOfflineStopsTheRun) {
  svc.SetHandler([&](const Req& r) {
    // The service goes away during the third read, after the two account reads. That read is still
    // counted, and no fourth follows.
    if (r.path == Shop("/overview")) svc.SetUsable(false);
    return FakeService::Ok("{}");
  });
  EXPECT_FALSE(engine->Warm(St(), kShop));
  EXPECT_EQ(Paths().size(), 3u);
  EXPECT_EQ(St()->Get(kShop, "warm_at"), "");
  EXPECT_FALSE(engine->CurrentStatus().Warming);
}

TEST_F(WarmTest, NoNewRunWithinFifteenMinutesOfACompleteOne) {
  StorePtr st = St();
  engine->warmIf(st, kShop);
  ASSERT_TRUE(engine->AwaitWarmEnd());
  ASSERT_FALSE(st->Get(kShop, "warm_at").empty());
  const int after = svc.Count("", "");
  // Checked at 5 and 10 minutes after the end of the run; the step after the loop reaches 15,
  // which is due. Each warmIf is awaited before counting, or a run still under way could be
  // missed.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(5 * 60000);
    engine->warmIf(st, kShop);
    ASSERT_TRUE(engine->AwaitWarmEnd());
    EXPECT_EQ(svc.Count("", ""), after);
  }
  clock.Advance(5 * 60000);
  engine->warmIf(st, kShop);
  ASSERT_TRUE(engine->AwaitWarmEnd());
  EXPECT_GT(svc.Count("", ""), after);
}

}  // namespace
}  // namespace mv::testing
