// The outbox push: batches, replays, the marks each answer leaves, and
// queuing a panel write.
#include "offline/sync/push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "offline/base/texts.h"
#include "offline/register/shift_view.h"
#include "offline/store/store_fixture.h"
#include "offline/support/fake_service.h"

namespace mv::testing {
namespace {

using Req = FakeService::Request;

// The live flag matters for one status only: a conflict on a background row is kept, while on the
// live row it is dropped. A status other than ok and conflict means retry, and the match is
// case-sensitive, so "OK" is retried rather than taken as done.
TEST(PushPolicyTest, OutcomeOfEachResult) {
  struct Case {
    const char* status;
    bool live;
    PushOutcome want;
  } cases[] = {
      {"ok", false, PushOutcome::kDone},           {"ok", true, PushOutcome::kDone},
      {"conflict", false, PushOutcome::kConflict}, {"conflict", true, PushOutcome::kDropped},
      {"error", false, PushOutcome::kRetry},       {"", true, PushOutcome::kRetry},
      {"OK", false, PushOutcome::kRetry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PushPolicy(c.status, c.live), c.want) << c.status << " live=" << c.live;
  }
}

// The wait is 5000 ms doubled once per earlier attempt: 5 attempts give 5000 * 32 = 160000, while
// 6 would give 320000 and is capped at 300000. A negative count behaves as 0, and 1000 checks that
// a huge count reaches the cap instead of overflowing the doubling.
TEST(BackoffTest, DoublesFromFiveSecondsToFiveMinutes) {
  const std::pair<int, int64_t> cases[] = {{-3, 5000},  {0, 5000},   {1, 10000},  {2, 20000},
                                           {5, 160000}, {6, 300000}, {7, 300000}, {1000, 300000}};
  for (auto [attempts, ms] : cases) EXPECT_EQ(BackoffMs(attempts), ms) << attempts;
}

// Names are compared without regard to case. X-Requested-With is refused although it has the X-
// prefix, and a bare "x" does not count as having it. Idempotency-Key is refused too, because a
// replay supplies its own from the row's reference.
TEST(KeepHeaderTest, OnlyContentTypeAndXHeaders) {
  const std::pair<const char*, bool> cases[] = {
      {"Content-Type", true}, {"content-type", true},      {"X-Client", true},
      {"x-shop-lang", true},  {"X-Requested-With", false}, {"x-requested-with", false},
      {"Cookie", false},      {"Authorization", false},    {"Idempotency-Key", false},
      {"x", false},           {"Content-Length", false},
  };
  for (auto [name, keep] : cases) EXPECT_EQ(keepHeader(name), keep) << name;
}

// The smallest row that Due accepts here: it needs only an order key and the time of the next try,
// so ordering can be tested without a store.
struct R {
  int64_t seq, created, next;
  int id;
  // The sequence number wins when there is one. A row without one is ordered by its creation value
  // on the same scale, so {0, 2, 0, 3} sorts as 2.
  int64_t Created() const { return seq > 0 ? seq : created; }
  int64_t NextAt() const { return next; }
};

// Reduces the rows to their ids, so one comparison checks both which rows were picked and in what
// order.
std::vector<int> ids(const std::vector<R>& rows) {
  std::vector<int> out;
  for (const R& r : rows) out.push_back(r.id);
  return out;
}

// The order keys are 5, 2, 2, 9 and 7 for ids 1 to 5, so the full queue order is 2, 3, 1, 5, 4.
// The tie between 2 and 3 keeps their input order.
TEST(DueTest, QueueOrderHoldBackAndLimit) {
  // Out of order on purpose; seq 0 falls back to created_at; 2 and 3 tie.
  std::vector<R> rows = {{5, 0, 0, 1}, {2, 0, 0, 2}, {0, 2, 0, 3}, {9, 0, 0, 4}, {7, 0, 500, 5}};
  // Id 5 waits until 500, so at 100 the list stops before it. Id 4 is due but sits behind id 5,
  // and is held back with it.
  EXPECT_EQ(ids(Due(rows, 100, 10, false)), (std::vector<int>{2, 3, 1}));
  // A row is due at exactly its retry time, so at 500 id 5 and the row behind it both go.
  EXPECT_EQ(ids(Due(rows, 500, 10, false)), (std::vector<int>{2, 3, 1, 5, 4}));
  // The last argument ignores retry times, as a live push needs: the same moment that gave three
  // rows now gives all five.
  EXPECT_EQ(ids(Due(rows, 100, 10, true)), (std::vector<int>{2, 3, 1, 5, 4}));
  // The limit cuts the sorted list, not the input. Taking the first two input rows would have
  // given 1 and 2 instead of 2 and 3.
  EXPECT_EQ(ids(Due(rows, 100, 2, true)), (std::vector<int>{2, 3}));
  // The first row waiting holds back everything.
  std::vector<R> first = {{1, 0, 1000, 1}, {2, 0, 0, 2}};
  // One millisecond short of the first row's time gives nothing, even though the second row is
  // due.
  EXPECT_TRUE(Due(first, 999, 10, false).empty());
  EXPECT_EQ(ids(Due(first, 1000, 10, false)), (std::vector<int>{1, 2}));
}

// Adds to the shared fixture a push that waits for its background pull, and helpers that read back
// what the fake service received.
class PushTest : public SyncFixture {
 protected:
  // Pushes the shop's queue, with the named row as the live one if a reference is given. A test
  // whose push returns ok but ends before the pull must call the engine directly, or the wait here
  // would count a pull that never comes.
  PushResult Push(const std::string& live = "") {
    PushResult r = engine->PushSite(St(), kShop, live);
    // The pull that follows every push runs in the background.
    engine->AwaitPulls(expectedPulls_ += r.ok ? 1 : 0);
    return r;
  }
  // Only batch posts are returned; replays and pulls are left out, so the size of this list is the
  // number of batches sent.
  std::vector<Req> Pushes() { return svc.Requests("POST", Shop("/sync/push")); }
  // Lists the references of a batch in the order they were sent. The request must be a batch,
  // since the ops array is dereferenced without a check.
  static std::vector<std::string> RefsOf(const Req& r) {
    std::vector<std::string> out;
    // The parsed body is named so that it outlives the loop. As a temporary inside the range
    // expression it would be destroyed before the first iteration.
    Obj body = J(r.body);
    for (const Val& v : *jArr(body, "ops")) out.push_back(vStr(v.as_object().at("client_ref")));
    return out;
  }
  // A running total for the whole test, because AwaitPulls takes the number of pulls since the
  // engine started, not the number still to come.
  int expectedPulls_ = 0;
};

// A batch cannot carry an http row, so that row splits the queue: the sale goes in one batch, the
// request is replayed, then the cash row goes in a second batch. Merging the two batches would let
// the cash row overtake the customer change.
TEST_F(PushTest, SaleHttpCashGoOutInThreePassesInOrder) {
  Queue("sale-0001", "sale", kShop, R"({"items":[{"product_id":"p","qty":1}]})");
  QueueHTTP("http-0001", "PUT", Shop("/customers/c1?x=1"), R"({"name":"A"})");
  Queue("cash-0001", "cash", kShop, R"({"amount":5})");
  // The handler answers for the first op only, which is enough because each batch here should hold
  // a single row.
  svc.SetHandler([](const Req& r) {
    if (r.path.find("/sync/push") != std::string::npos) {
      std::string ref = vStr(jArr(J(r.body), "ops")->at(0).as_object().at("client_ref"));
      return FakeService::Ok(PushAnswer({{ref, "ok"}}));
    }
    if (r.method == "PUT") return FakeService::Ok(R"({"success":true,"id":"c1"})");
    // Everything else, the background pull included, gets a 404. The push result does not depend
    // on it.
    return FakeService::Code(404);
  });

  PushResult res = Push();
  EXPECT_TRUE(res.ok);
  // No row was named as live, so there is no live result to hand back even though every row was
  // accepted.
  EXPECT_FALSE(res.live.has_value());
  std::vector<Req> sent = svc.Requests();
  // At least three, not exactly three, because the pull that follows may already be recorded too.
  // Only the first three positions are checked.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, Shop("/sync/push"));
  EXPECT_EQ(RefsOf(sent[0]), (std::vector<std::string>{"sale-0001"}));
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].path, Shop("/customers/c1?x=1"));
  EXPECT_EQ(sent[1].body, R"({"name":"A"})");
  EXPECT_EQ(RefsOf(sent[2]), (std::vector<std::string>{"cash-0001"}));
  EXPECT_EQ(Row("sale-0001").Status, "done");
  EXPECT_EQ(Row("sale-0001").ServerID, "srv-sale-0001");
  EXPECT_EQ(Row("http-0001").Status, "done");
  // For a replay the server id is taken from the id in the reply body; for a batch row it comes
  // from that row's result.
  EXPECT_EQ(Row("http-0001").ServerID, "c1");
  EXPECT_EQ(Row("cash-0001").Status, "done");
  EXPECT_EQ(engine->CurrentStatus().LastOkAt, clock.NowMs());
}

// Compares the whole body as text, so key order, defaults and number formats are all fixed. Object
// keys are sorted at each level, inside the row's data as well: {"b":2,"a":[1]} goes out as
// {"a":[1],"b":2}.
TEST_F(PushTest, BatchBodyIsCanonicalAndCarriesEveryMember) {
  OutboxRow r;
  r.ClientRef = "ref-00001";
  r.SiteID = kShop;
  r.Kind = "sale";
  r.Data = R"({"b":2,"a":[1]})";
  r.ShiftRef = "sh1";
  // The three times differ on purpose. Both at and local_at must show this one, ending in 123; the
  // creation time ending in 999 must not appear in the body.
  r.At = 1700000000123;
  r.CreatedAt = 1700000000999;
  r.ServerSeen = 1699999999000;
  ASSERT_TRUE(St()->InsertOp(r).ok());
  // Data that cannot be parsed is sent as an empty object, so one damaged row does not spoil the
  // batch for the others.
  Queue("ref-00002", "cash", kShop, "not json");
  // An answer without results leaves both rows pending, and the push stops after this single
  // batch.
  svc.On("POST", Shop("/sync/push"), FakeService::Ok(PushAnswer({})));
  Push("ref-00002");
  ASSERT_EQ(Pushes().size(), 1u);
  const Req q = Pushes()[0];
  EXPECT_EQ(q.timeout, std::chrono::milliseconds(25000));
  // The store hands out sequence numbers on insert, so the expected text is built from the stored
  // rows instead of fixed numbers.
  int64_t seq1 = Row("ref-00001").Seq, seq2 = Row("ref-00002").Seq;
  std::string at2 = std::to_string(Row("ref-00002").At);
  EXPECT_EQ(q.body,
            R"({"ops":[{"at":1700000000123,"client_ref":"ref-00001","data":{"a":[1],"b":2},)"
            R"("kind":"sale","live":false,"local_at":1700000000123,"seq":)" +
                std::to_string(seq1) +
                R"(,"server_seen":1699999999000,"shift_ref":"sh1"},)"
                R"({"at":)" +
                at2 +
                R"(,"client_ref":"ref-00002","data":{},"kind":"cash",)"
                R"("live":true,"local_at":)" +
                at2 + R"(,"seq":)" + std::to_string(seq2) +
                R"(,"server_seen":0,"shift_ref":""}]})");
}

// The same server verdict ends differently by row: a background refusal stays as a conflict with
// its message, while the live row is dropped because its caller gets the refusal in the push
// result.
TEST_F(PushTest, ConflictIsKeptForBackgroundRowsAndDroppedForTheLiveOne) {
  Queue("bg-000001");
  svc.On("POST", Shop("/sync/push"), FakeService::Ok(PushAnswer({{"bg-000001", "conflict"}})));
  PushResult bg = Push();
  EXPECT_FALSE(bg.live.has_value());
  EXPECT_EQ(Row("bg-000001").Status, "conflict");
  EXPECT_EQ(Row("bg-000001").Message, "m-bg-000001");

  Queue("live-0001");
  svc.On("POST", Shop("/sync/push"), FakeService::Ok(PushAnswer({{"live-0001", "conflict"}})));
  PushResult live = Push("live-0001");
  EXPECT_EQ(Row("live-0001").Status, "dropped");
  EXPECT_EQ(Row("live-0001").Message, "m-live-0001");
  // The live result is the server's own element for that row, status and response included, so the
  // caller can build its answer from it.
  ASSERT_TRUE(live.live.has_value());
  EXPECT_EQ(jStr(*live.live, "status"), "conflict");
  EXPECT_EQ(jStr(jObj(*live.live, "response"), "message"), "m-live-0001");
}

// A status the client does not know and a missing status both count as a retry, so neither loses
// the row.
TEST_F(PushTest, UnknownOrMissingStatusRetriesWithBackoff) {
  Queue("new-00001");
  Queue("old-00001");
  // A row that has failed six times already.
  for (int i = 0; i < 6; ++i) St()->MarkRetry("old-00001", 0);
  svc.On(
      "POST", Shop("/sync/push"),
      FakeService::Ok(R"({"success":"true","results":[{"client_ref":"new-00001","status":"busy"},)"
                      R"({"client_ref":"old-00001"}]})"));
  int64_t t = clock.NowMs();
  Push();
  // The wait is computed from the attempts before this failure: 0 gives 5000 ms and the count then
  // becomes 1. The other row had 6, which gives the 300000 ms cap, and its count becomes 7.
  EXPECT_EQ(Row("new-00001").Attempts, 1);
  EXPECT_EQ(Row("new-00001").Next, t + 5000);
  EXPECT_EQ(Row("old-00001").Attempts, 7);
  EXPECT_EQ(Row("old-00001").Next, t + 300000);
  EXPECT_EQ(Row("new-00001").Status, "pending");
}

TEST_F(PushTest, AWaitingFirstRowHoldsTheQueueExceptForALivePush) {
  Queue("wait-0001");
  // The first row is put off by a minute on the fixture's clock, which the test does not advance,
  // so it is still waiting at both pushes.
  St()->MarkRetry("wait-0001", clock.NowMs() + 60000);
  Queue("next-0001");
  svc.On("POST", Shop("/sync/push"),
         FakeService::Ok(PushAnswer({{"wait-0001", "ok"}, {"next-0001", "ok"}})));
  Push();
  // No request at all is sent: the due second row may not pass the waiting first one.
  EXPECT_EQ(Pushes().size(), 0u);
  EXPECT_EQ(Row("next-0001").Status, "pending");

  Push("next-0001");
  ASSERT_EQ(Pushes().size(), 1u);
  // Naming a live row lifts the wait for the whole queue, not just for that row. The waiting row
  // is sent first, so the order still holds.
  EXPECT_EQ(RefsOf(Pushes()[0]), (std::vector<std::string>{"wait-0001", "next-0001"}));
  EXPECT_EQ(Row("wait-0001").Status, "done");
  EXPECT_EQ(Row("next-0001").Status, "done");
}

// A batch takes at most 100 rows, and one push keeps going until the queue is empty: 150 rows give
// batches starting at row 0 and row 100.
TEST_F(PushTest, OneHundredFiftyRowsGoAsBatchesOfHundredAndFifty) {
  for (int i = 0; i < 150; ++i) {
    char ref[16];
    // Nine characters and the terminator fit the buffer, and the zero padding gives every
    // reference the same length.
    std::snprintf(ref, sizeof ref, "row-%05d", i);
    Queue(ref);
  }
  svc.SetHandler([](const Req& r) {
    // Requests other than posts have no ops array, so the pull must be turned away before the body
    // is read.
    if (r.method != "POST") return FakeService::Code(404);
    std::vector<std::pair<std::string, std::string>> res;
    Obj body = J(r.body);
    for (const Val& v : *jArr(body, "ops"))
      res.emplace_back(vStr(v.as_object().at("client_ref")), "ok");
    return FakeService::Ok(PushAnswer(res));
  });
  Push();
  std::vector<Req> p = Pushes();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(RefsOf(p[0]).size(), 100u);
  EXPECT_EQ(RefsOf(p[0]).front(), "row-00000");
  EXPECT_EQ(RefsOf(p[1]).size(), 50u);
  EXPECT_EQ(RefsOf(p[1]).front(), "row-00100");
  EXPECT_EQ(St()->PendingCount(), 0);
}

// Four ways an answer fails as a whole: success is false, the HTTP status is an error despite a
// success body, the results are missing, or the body is not JSON. In each the server was reached,
// so the attempt counts for every row sent.
TEST_F(PushTest, AFailedBatchAnswerRetriesEveryRowOfIt) {
  const FakeService::Reply failures[] = {
      FakeService::Ok(R"({"success":false,"results":[]})"),
      FakeService::Code(500, R"({"success":true,"results":[]})"),
      FakeService::Ok(R"({"success":true})"),
      FakeService::Ok("not json"),
  };
  int i = 0;
  for (const FakeService::Reply& reply : failures) {
    // The trace uses the counter before it is raised, so trace 0 goes with the references
    // a-1-00000 and b-1-00000.
    SCOPED_TRACE(i++);
    svc.On("POST", Shop("/sync/push"), reply);
    std::string a = "a-" + std::to_string(i) + "-00000", b = "b-" + std::to_string(i) + "-00000";
    Queue(a);
    Queue(b);
    int64_t t = clock.NowMs();
    // The push still reports ok, since ok tells that the server was reached and not that rows were
    // accepted. It ends before its pull, so the fixture's Push would wait in vain.
    EXPECT_TRUE(engine->PushSite(St(), kShop, a).ok);
    EXPECT_EQ(Row(a).Attempts, 1);
    EXPECT_EQ(Row(b).Attempts, 1);
    EXPECT_EQ(Row(b).Next, t + 5000);
    EXPECT_EQ(Row(a).Status, "pending");
    // Both rows are settled by hand. Left pending, they would travel in the next case's batch,
    // because a live push ignores their retry times.
    St()->MarkDone(a, "", 0);
    St()->MarkDone(b, "", 0);
  }
}

// Results are matched against the rows that were sent. An ok for another shop's row or for an
// unknown reference must not touch the store, and the batch's own results still apply.
TEST_F(PushTest, ResultsOnlyCountForRowsOfTheBatch) {
  Queue("in-000001");
  Queue("in-000002");
  OutboxRow other = Queue("other-001", "sale", kShop2);
  svc.On("POST", Shop("/sync/push"),
         FakeService::Ok(PushAnswer({{"other-001", "ok"}, {"in-000002", "ok"}, {"ghost-001", "ok"}},
                                    R"("server_time":1760000009999,"shift":{"id":"s9"})")));
  Push();
  EXPECT_EQ(Row("other-001").Status, "pending");
  // No result: untouched, not even retried.
  EXPECT_EQ(Row("in-000001").Status, "pending");
  EXPECT_EQ(Row("in-000001").Attempts, 0);
  EXPECT_EQ(Row("in-000002").Status, "done");
  // The server time and shift that come with the answer are stored even though one row of the
  // batch got no result.
  EXPECT_EQ(St()->Get(kShop, "server_time"), "1760000009999");
  EXPECT_EQ(St()->Get(kShop, "shift"), R"({"id":"s9"})");

  // A null shift clears it; an older server time does not lower it.
  svc.On("POST", Shop("/sync/push"),
         FakeService::Ok(PushAnswer({{"in-000001", "ok"}}, R"("server_time":5,"shift":null)")));
  // The row without a result has no retry time, so this push sends it again at the same clock
  // reading.
  Push();
  EXPECT_EQ(St()->Get(kShop, "shift"), "null");
  // The stored server time only moves forward: 5 is below 1760000009999 and is ignored.
  EXPECT_EQ(St()->Get(kShop, "server_time"), "1760000009999");
}

// A 401 or 403 says something about the account, not about the rows, so no attempt is counted. The
// push returns ok because the server did answer; callers must look at AuthNeeded to learn that
// nothing was sent.
TEST_F(PushTest, RefusedSignInMarksNothingAndFlagsTheAccount) {
  for (int code : {401, 403}) {
    SCOPED_TRACE(code);
    Queue("auth-" + std::to_string(code));
    svc.On("POST", Shop("/sync/push"), FakeService::Code(code));
    PushResult r = engine->PushSite(St(), kShop, "");
    EXPECT_TRUE(r.ok);
    OutboxRow row = Row("auth-" + std::to_string(code));
    EXPECT_EQ(row.Status, "pending");
    EXPECT_EQ(row.Attempts, 0);
    EXPECT_TRUE(engine->CurrentStatus().AuthNeeded);
    // Settled by hand so that the next code is tried with a queue holding only its own row.
    St()->MarkDone(row.ClientRef, "", 0);
  }
  // A successful batch clears the flag.
  Queue("auth-ok01");
  svc.On("POST", Shop("/sync/push"), FakeService::Ok(PushAnswer({{"auth-ok01", "ok"}})));
  Push();
  EXPECT_FALSE(engine->CurrentStatus().AuthNeeded);
}

// A request that never reached the server changes nothing, whatever kind.
TEST_F(PushTest, UnreachedBatchOrReplayMarksNothing) {
  const FakeService::Reply unreached[] = {FakeService::Fail(),    FakeService::Code(0),
                                          FakeService::Code(502), FakeService::Code(503),
                                          FakeService::Code(504), FakeService::Code(520),
                                          FakeService::Code(530)};
  Queue("sale-0009");
  QueueHTTP("http-0009", "POST", Shop("/customers"));
  for (const FakeService::Reply& reply : unreached) {
    SCOPED_TRACE(reply.status);
    // One reply for the whole service, so whichever request the push makes first meets it.
    svc.On("", "/", reply);
    PushResult r = engine->PushSite(St(), kShop, "sale-0009");
    EXPECT_FALSE(r.ok);
    // Even with a live row named there is no result, because nothing was heard about it. The
    // caller must not read that as a refusal.
    EXPECT_FALSE(r.live.has_value());
    for (const char* ref : {"sale-0009", "http-0009"}) {
      OutboxRow row = Row(ref);
      EXPECT_EQ(row.Status, "pending");
      EXPECT_EQ(row.Attempts, 0);
      // No retry time is set either, so both rows can go as soon as the connection is back,
      // without serving out a backoff.
      EXPECT_EQ(row.Next, 0);
    }
  }
  // Now the batch goes through and the replay is the one not reached.
  svc.On("POST", Shop("/sync/push"), FakeService::Ok(PushAnswer({{"sale-0009", "ok"}})));
  for (const FakeService::Reply& reply : unreached) {
    svc.On("POST", Shop("/customers"), reply);
    // In the first round the sale is accepted and the replay then fails, which still makes the
    // whole push not ok. Later rounds have only the replay left.
    EXPECT_FALSE(engine->PushSite(St(), kShop, "").ok);
    OutboxRow row = Row("http-0009");
    EXPECT_EQ(row.Status, "pending");
    EXPECT_EQ(row.Attempts, 0);
  }
  EXPECT_EQ(svc.Count("GET", Shop("/sync/pull")), 0) << "no pull after a failed push";
  // The syncing flag must be lowered on the failure paths too, not just after a complete push.
  EXPECT_FALSE(engine->CurrentStatus().Syncing);
}

// The header map is compared as a whole, so an unexpected extra header fails the test just as a
// missing one does.
TEST_F(PushTest, ReplayCarriesKeptAndReplayHeaders) {
  Obj d;
  d["method"] = "PATCH";
  d["path"] = Shop("/orders/o1?y=2");
  d["body"] = "";
  // The queued sequence header with 999 must give way to the row's real number, whatever its
  // letter case, and the header whose value is a number instead of text is left out.
  d["headers"] = Obj{{"Content-Type", "application/json"},
                     {"x-morvane-seq", "999"},
                     {"X-Client", "panel"},
                     {"X-Num", 5}};
  OutboxRow row = Queue("key-00001", "http", kShop, Text(d));
  // Stored after the row was queued. The replay must still report 0, the server time the row
  // itself recorded, not the newer value found at sending.
  ASSERT_TRUE(St()->Put(kShop, "server_time", "1759999999000").ok());
  // A 204 has no body to read an id or success from, and still settles the row as done.
  svc.On("PATCH", Shop("/orders/o1"), FakeService::Code(204, ""));
  Push();
  std::vector<Req> r = svc.Requests("PATCH", "");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].viaCallH);
  EXPECT_EQ(r[0].body, "");
  EXPECT_EQ(r[0].timeout, std::chrono::milliseconds(30000));
  std::map<std::string, std::string> want = {
      {"Content-Type", "application/json"},
      {"X-Client", "panel"},
      {"Idempotency-Key", "key-00001"},
      {"X-Morvane-Seq", std::to_string(row.Seq)},
      {"X-Morvane-Local-At", std::to_string(row.At)},
      {"X-Morvane-Server-Seen", "0"},
  };
  EXPECT_EQ(r[0].headers, want);
  EXPECT_EQ(Row("key-00001").Status, "done");
}

// Calls the replay step directly, so each reply is judged alone, without queue order, further
// passes or a pull.
TEST_F(PushTest, ReplayOutcomes) {
  // A 409 normally is a conflict, but with idem_pending it is a retry. The conflict message is the
  // reply's message, else its error, else "HTTP" and the code. A 500 is retried until the eighth
  // failure, which makes it a conflict with the count left at 7, while 408 and 429 are retried at
  // any count.
  struct Case {
    const char* name;
    int attempts;
    FakeService::Reply reply;
    const char* status;
    int wantAttempts;
    const char* message;
  } cases[] = {
      {"idem pending", 0, FakeService::Code(409, R"({"idem_pending":true})"), "pending", 1, ""},
      {"409", 0, FakeService::Code(409, R"({"message":"taken"})"), "conflict", 0, "taken"},
      {"422 bare", 0, FakeService::Code(422, "{}"), "conflict", 0, "HTTP 422"},
      {"400 error", 0, FakeService::Code(400, R"({"error":"bad"})"), "conflict", 0, "bad"},
      {"500 first", 0, FakeService::Code(500, ""), "pending", 1, ""},
      {"500 eighth", 7, FakeService::Code(500, ""), "conflict", 7, "HTTP 500"},
      {"429 late", 20, FakeService::Code(429, ""), "pending", 21, ""},
      {"408", 9, FakeService::Code(408, ""), "pending", 10, ""},
      {"201", 0, FakeService::Code(201, R"({"id":"n1"})"), "done", 0, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ref = "replay-" + std::to_string(i++);
    OutboxRow row = QueueHTTP(ref, "POST", Shop("/notes/" + ref));
    // A retry time of 0 raises the attempt count without making the row wait.
    for (int k = 0; k < c.attempts; ++k) St()->MarkRetry(ref, 0);
    // Read again so that the row passed to the replay carries the attempts just marked; the copy
    // from queuing still says 0.
    row = Row(ref);
    svc.On("POST", Shop("/notes/" + ref), c.reply);
    auto r = engine->pushHTTP(St(), row);
    EXPECT_TRUE(r.ok);
    // None of these outcomes asks the push to stop, not even a retry.
    EXPECT_FALSE(r.stop);
    OutboxRow after = Row(ref);
    EXPECT_EQ(after.Status, c.status);
    EXPECT_EQ(after.Attempts, c.wantAttempts);
    EXPECT_EQ(after.Message, c.message);
    if (after.Status == "pending") {
      // The count before this try decides the wait, so the 429 after 20 attempts waits the capped
      // 300000 ms.
      EXPECT_EQ(after.Next, clock.NowMs() + BackoffMs(c.attempts));
    }
    if (after.Status == "done") {
      EXPECT_EQ(after.ServerID, "n1");
    }
    St()->MarkDone(ref, "", 0);
  }
}

// After a refused sign-in the rows behind would be refused as well, so the push ends there: the
// sale is never posted and the replay loses no attempt.
TEST_F(PushTest, ReplayRefusedSignInStopsThePush) {
  QueueHTTP("stop-0001", "POST", Shop("/notes"));
  Queue("sale-0001");
  svc.On("POST", Shop("/notes"), FakeService::Code(401));
  PushResult r = engine->PushSite(St(), kShop, "");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(Row("stop-0001").Status, "pending");
  EXPECT_EQ(Row("stop-0001").Attempts, 0);
  EXPECT_EQ(Pushes().size(), 0u);
  EXPECT_TRUE(engine->CurrentStatus().AuthNeeded);
}

// A row without a method, or with data that is not JSON, can never be replayed. It becomes a
// conflict, with a fixed message, so that it does not block the queue forever.
TEST_F(PushTest, ABadQueuedRequestBecomesAConflict) {
  Queue("bad-00001", "http", kShop, R"({"method":"","path":"/x"})");
  Queue("bad-00002", "http", kShop, "garbage");
  Push();
  EXPECT_EQ(Row("bad-00001").Status, "conflict");
  EXPECT_EQ(Row("bad-00001").Message, "bad queued request");
  EXPECT_EQ(Row("bad-00002").Status, "conflict");
  EXPECT_EQ(svc.Count("", Shop("/sync/push")), 0);
}

// A live push ignores retry times; a write the server wants later must still
// not be asked again at once, and what is behind it stays behind it.
TEST_F(PushTest, ALiveReplayThatMustWaitEndsThePush) {
  QueueHTTP("http-0001", "POST", Shop("/notes"));
  Queue("live-0001");
  svc.On("POST", Shop("/notes"), FakeService::Code(429));
  // Since this push ignores retry times, another pass would pick the same write again immediately.
  // It has to end after the first 429, and the live row stays pending behind it.
  PushResult r = Push("live-0001");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(svc.Count("POST", Shop("/notes")), 1);
  EXPECT_EQ(Pushes().size(), 0u);
  EXPECT_EQ(Row("live-0001").Status, "pending");
}

// The sale got no result and is still first in the queue, so another pass would send the same
// batch again without end. The push stops instead, and the replay behind the sale is not sent
// ahead of it.
TEST_F(PushTest, AnAnswerThatSettlesNothingIsNotAskedAgainAtOnce) {
  Queue("sale-0001");
  QueueHTTP("http-0001", "POST", Shop("/notes"));
  svc.On("POST", Shop("/sync/push"), FakeService::Ok(PushAnswer({})));
  Push();
  EXPECT_EQ(Pushes().size(), 1u);
  EXPECT_EQ(svc.Count("POST", Shop("/notes")), 0);
}

TEST_F(PushTest, AHostWithoutHeadersGetsTheReplayThroughCall) {
  PlainHost plain(svc);
  // A second engine over the same folder, working on the fixture's store through the argument of
  // PushSite.
  SyncEngine e(plain, folder / "offline", "", clock);
  QueueHTTP("plain-001", "DELETE", Shop("/notes/1"));
  svc.On("DELETE", Shop("/notes/1"), FakeService::Code(200, R"({"success":true})"));
  EXPECT_TRUE(e.PushSite(St(), kShop, "").ok);
  std::vector<Req> r = svc.Requests("DELETE", "");
  ASSERT_EQ(r.size(), 1u);
  // Such a host has no way to pass headers, so the replay goes out without them rather than not at
  // all.
  EXPECT_FALSE(r[0].viaCallH);
  EXPECT_EQ(Row("plain-001").Status, "done");
  // This engine counts its own pulls, apart from the fixture's engine. Waiting here lets the pull
  // finish before the engine and its host are destroyed.
  e.AwaitPulls(1);
}

// One push raises the shop's generation by exactly one and starts exactly one pull.
TEST_F(PushTest, APushMarksTheShopDirtyAndPullsAfterwards) {
  Queue("sale-0001");
  svc.On("POST", Shop("/sync/push"), FakeService::Ok(PushAnswer({{"sale-0001", "ok"}})));
  int64_t before = engine->DirtyGen(kShop);
  Push();
  EXPECT_EQ(engine->DirtyGen(kShop), before + 1);
  EXPECT_EQ(svc.Count("GET", Shop("/sync/pull")), 1);
}

// --- Enqueue -----------------------------------------------------------------

class EnqueueTest : public SyncFixture {};

// Refused are a product deletion, a path outside any shop, a shop id of the wrong form and the
// sync endpoint itself. The lower-case method shows that the check does not depend on case.
TEST_F(EnqueueTest, WritesThatAreNeverQueued) {
  struct Case {
    const char* method;
    std::string path;
  } cases[] = {
      {"delete", Shop("/products/p1")},
      {"POST", "/api/me"},
      {"POST", "/api/store/abc/orders"},
      {"POST", Shop("/sync/push")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = engine->Enqueue(c.method, c.path, "{}", {}, "", "en");
    EXPECT_EQ(a.status, 503);
    Obj o = J(a.body);
    // The online_only mark tells the page that this write will not be queued at all, unlike the
    // refusal for a missing database, which lacks it.
    EXPECT_EQ(jBool(o, "online_only"), true);
    EXPECT_EQ(jBool(o, "offline"), true);
    EXPECT_EQ(jBool(o, "success"), false);
    EXPECT_EQ(jStr(o, "message"), texts("en").online_only);
  }
  EXPECT_EQ(St()->PendingCount(), 0);
}

// The write itself could be queued here, but there is nowhere to keep it, so the answer has its
// own message and no online_only key.
TEST_F(EnqueueTest, WithoutADatabaseNothingCanBeQueued) {
  svc.SetMobile("");
  Answer a = engine->Enqueue("POST", Shop("/customers"), "{}", {}, "", "ar");
  EXPECT_EQ(a.status, 503);
  Obj o = J(a.body);
  EXPECT_FALSE(has(o, "online_only"));
  EXPECT_EQ(jStr(o, "message"), texts("ar").needs_internet);
}

// What is stored has to be enough to replay the request later: method in capitals, path with its
// query, body as an escaped string, and the headers that pass the filter. Cookie and Authorization
// are removed before storing, so credentials do not end up in the database.
TEST_F(EnqueueTest, QueuesTheWriteAsThePageMadeIt) {
  ASSERT_TRUE(St()->Put(kShop, "server_time", "1759000000000").ok());
  std::map<std::string, std::string> headers = {{"Content-Type", "application/json"},
                                                {"X-Client", "panel"},
                                                {"X-Requested-With", "fetch"},
                                                {"Cookie", "sid=secret"},
                                                {"Authorization", "Bearer t"}};
  Answer a = engine->Enqueue("patch", Shop("/customers/c1?full=1"), R"({"n":"B"})", headers,
                             "page_key-1", "en");
  EXPECT_EQ(a.status, 200);
  Obj o = J(a.body);
  EXPECT_TRUE(jBool(o, "success"));
  EXPECT_TRUE(jBool(o, "queued"));
  EXPECT_TRUE(jBool(o, "offline"));
  EXPECT_EQ(jStr(o, "client_ref"), "page_key-1");
  EXPECT_EQ(jStr(o, "message"), texts("en").queued);
  OutboxRow row = Row("page_key-1");
  EXPECT_EQ(row.Kind, "http");
  EXPECT_EQ(row.SiteID, kShop);
  EXPECT_EQ(row.By, "Sara");
  EXPECT_EQ(row.At, clock.NowMs());
  EXPECT_EQ(row.CreatedAt, clock.NowMs());
  // The server time known at queuing is fixed into the row, which is what a later replay reports.
  EXPECT_EQ(row.ServerSeen, 1759000000000);
  EXPECT_EQ(row.Data, R"({"body":"{\"n\":\"B\"}","headers":{"Content-Type":"application/json",)"
                      R"("X-Client":"panel"},"method":"PATCH","path":"/api/store/)" +
                          std::string(kShop) + R"(/customers/c1?full=1"})");
  EXPECT_EQ(engine->CurrentStatus().Pending, 1);
}

// A page that repeats a write under the same key gets the same success and reference again, and
// the write is sent once.
TEST_F(EnqueueTest, TheSameKeyTwiceQueuesOneRow) {
  for (int i = 0; i < 2; ++i) {
    Answer a = engine->Enqueue("POST", Shop("/customers"), "{}", {}, "same-key-1", "en");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(jStr(J(a.body), "client_ref"), "same-key-1");
  }
  EXPECT_EQ(St()->PendingCount(), 1);
}

// The keys fail for being empty, too short, containing spaces or containing a non-ASCII letter.
// Each is replaced by a 36-character reference instead of refusing the write, and the four pending
// rows show that the new references differ.
TEST_F(EnqueueTest, AnInvalidKeyGetsAFreshReference) {
  for (const char* bad : {"", "short", "has space in it", "ü-not-ascii-key"}) {
    Answer a = engine->Enqueue("POST", Shop("/customers"), "{}", {}, bad, "en");
    std::string ref = jStr(J(a.body), "client_ref");
    EXPECT_EQ(ref.size(), 36u) << bad;
    EXPECT_NE(ref, bad);
  }
  EXPECT_EQ(St()->PendingCount(), 4);
}

// The register's write, pushed at once with its reference as the live one,
// answers with the server's own result for it: accepted, or refused (and
// then dropped, since the cashier has seen the refusal).
TEST_F(PushTest, ARegisterWriteAnswersWithTheServersResult) {
  // A register sale needs an open shift, so one is stored before anything is rung up.
  ASSERT_TRUE(St()->Put(kShop, "shift", R"({"id":"s1","status":"open","number":3})").ok());
  std::string verdict = "ok";
  // The verdict is captured by reference, so changing the string later changes the server's answer
  // without setting a new handler.
  svc.SetHandler([&verdict](const Req& r) {
    if (r.path.find("/sync/push") == std::string::npos) return FakeService::Code(404);
    Obj body = J(r.body);
    const Obj& op = jArr(body, "ops")->at(0).as_object();
    EXPECT_TRUE(jBool(op, "live"));
    std::string ref = jStr(op, "client_ref");
    return FakeService::Ok(R"({"success":true,"results":[{"client_ref":")" + ref +
                           R"(","status":")" + verdict +
                           R"(","server_id":"o1","code":201,)"
                           R"("response":{"success":true,"order":"o1","message":"no"}}]})");
  });
  const std::string sale = R"({"items":[{"product_id":"p","qty":2,"price":10,"name":"P"}]})";
  Answer a = engine->Handle("POST", Shop("/pos-order"), sale, "en");
  EXPECT_EQ(a.status, 201);
  // The server's response becomes the answer body, with its keys sorted, and its code of 201
  // becomes the HTTP status.
  EXPECT_EQ(a.body, R"({"message":"no","order":"o1","success":true})");
  EXPECT_EQ(St()->PendingCount(), 0);
  // This push is started by Handle and not by the fixture's Push, so its pull has to be awaited
  // here, again by running total.
  engine->AwaitPulls(1);

  // A refused row is answered as refused, with the server's message, even
  // when the server's own code and body say otherwise.
  verdict = "conflict";
  a = engine->Handle("POST", Shop("/pos-order"), sale, "en");
  EXPECT_EQ(a, (Answer{409, R"({"message":"no","success":false})"}));
  // Reads the table directly to see settled rows in queue order, whatever their references are.
  RawDB raw(St()->Path());
  EXPECT_EQ(raw.Column("SELECT status FROM outbox ORDER BY seq"),
            (std::vector<std::string>{"done", "dropped"}));
  // A dropped row is not counted as a conflict, so nobody is asked to resolve a refusal the
  // cashier has already seen.
  EXPECT_EQ(St()->ConflictCount(), 0);
  engine->AwaitPulls(2);
}

// What the cashier is told, checked against what became of the row. Saved
// (2xx and success) is only ever said of a row that is pending or done, and
// a row that is conflict or dropped is always answered with a refusal.
void ExpectAnswerAgreesWithRow(const Answer& a, const OutboxRow& row) {
  std::optional<Obj> body = ParseJ(a.body);
  ASSERT_TRUE(body) << a.body;
  const bool saved = a.status >= 200 && a.status <= 299 && jBool(*body, "success");
  const bool refused = a.status >= 400 && !jBool(*body, "success");
  // An answer must be clearly one or the other. A 200 with success false is neither saved nor
  // refused, and fails here.
  EXPECT_TRUE(saved || refused) << a.status << " " << a.body;
  const bool settledOrWaiting = row.Status == "pending" || row.Status == "done";
  EXPECT_EQ(saved, settledOrWaiting) << row.Status << ": " << a.status << " " << a.body;
  EXPECT_EQ(refused, !settledOrWaiting) << row.Status << ": " << a.status << " " << a.body;
}

class LiveWriteTest : public PushTest {
 protected:
  // The shop's newest row.
  OutboxRow Newest(const std::string& site = kShop) {
    RawDB raw(St()->Path());
    return Row(raw.One("SELECT client_ref FROM outbox WHERE site_id = '" + site +
                       "' ORDER BY seq DESC LIMIT 1"));
  }
};

// The live row's result as the server gives it, through the real push.
TEST_F(LiveWriteTest, TheAnswerFollowsWhatBecameOfTheRow) {
  ASSERT_TRUE(St()->Put(kShop, "shift", R"({"id":"s1","status":"open","number":3})").ok());
  std::string element;  // the live row's result, REF standing for its reference
  svc.SetHandler([&element](const Req& r) {
    if (r.path.find("/sync/push") == std::string::npos) return FakeService::Code(404);
    // The live row was queued last, so it is the last op of the batch.
    std::string ref = vStr(jArr(J(r.body), "ops")->back().as_object().at("client_ref"));
    std::string e = element;
    // Each element must contain the placeholder: without it find returns npos and replace throws.
    e.replace(e.find("REF"), 3, ref);
    return FakeService::Ok(R"({"success":true,"results":[)" + e + "]}");
  });
  const std::string sale = R"({"items":[{"product_id":"p","qty":1,"price":5,"name":"P"}]})";
  const std::string saved = "Saved offline, it will be sent later";
  // A refusal is answered with 409 whatever code the server gave; its message is the response's,
  // else "HTTP" with the server's code, else with 409. An ok passes on the server's response, but
  // without a usable response object the local saved message is given although the row is done.
  struct Case {
    const char* name;
    std::string endpoint, body, element;
    int status;
    std::string answer;  // the whole body, or the local answer's message
    const char* row;
  } cases[] = {
      {"accepted", "/pos-order", sale,
       R"({"client_ref":"REF","status":"ok","code":201,"response":{"success":true,)"
       R"("shift":{"id":"0123456789abcdef0123abcd","number":52,"status":"open"}}})",
       201,
       R"({"shift":{"id":"0123456789abcdef0123abcd","number":52,"status":"open"},"success":true})",
       "done"},
      {"refused with a message", "/pos-order", sale,
       R"({"client_ref":"REF","status":"conflict","response":{"success":false,"message":"stock"}})",
       409, R"({"message":"stock","success":false})", "dropped"},
      {"refused without a response", "/pos-order", sale,
       R"({"client_ref":"REF","status":"conflict"})", 409,
       R"({"message":"HTTP 409","success":false})", "dropped"},
      {"refused with a null response and a code", "/pos-shift/cash",
       R"({"amount":1,"type":"in"})",
       R"({"client_ref":"REF","status":"conflict","code":422,"response":null})", 409,
       R"({"message":"HTTP 422","success":false})", "dropped"},
      {"refused with a text response", "/pos-order", sale,
       R"({"client_ref":"REF","status":"conflict","response":"x"})", 409,
       R"({"message":"HTTP 409","success":false})", "dropped"},
      {"to retry", "/pos-order", sale, R"({"client_ref":"REF","status":"busy","response":{}})",
       200, saved, "pending"},
      {"accepted without a response object", "/pos-shift/cash", R"({"amount":2,"type":"in"})",
       R"({"client_ref":"REF","status":"ok","response":"x"})", 200, saved, "done"},
      {"a closing", "/pos-shift/close", R"({"counted":1})",
       R"({"client_ref":"REF","status":"ok","response":{"success":true,"shift":null,)"
       R"("closed":{"number":60}}})",
       200, R"({"closed":{"number":60},"shift":null,"success":true})", "done"},
  };
  int pulls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    element = c.element;
    Answer a = engine->Handle("POST", Shop(c.endpoint), c.body, "en");
    engine->AwaitPulls(++pulls);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A leading brace marks an expected full body. Other texts are compared with the message
    // alone, since the rest of a local answer varies.
    if (c.answer[0] == '{')
      EXPECT_EQ(a.body, c.answer);
    else
      EXPECT_EQ(jStr(J(a.body), "message"), c.answer) << a.body;
    OutboxRow row = Newest();
    EXPECT_EQ(row.Status, c.row);
    ExpectAnswerAgreesWithRow(a, row);
    // The retried row is settled by hand so that it does not ride along in the batches of the
    // following cases.
    if (std::string(c.row) == "pending") St()->MarkDone(row.ClientRef, "later", clock.NowMs());
    if (std::string(c.name) == "accepted") {
      // The shift inside the live row's response is stored as the current one, and its number is
      // remembered for the register.
      EXPECT_EQ(St()->Get(kShop, "shift"),
                R"({"id":"0123456789abcdef0123abcd","number":52,"status":"open"})");
      EXPECT_EQ(lastNumber(*St(), kShop), 52);
    }
  }
  // The closing response carries a null shift, which clears the stored one, while the last number
  // still advances to 60 from the closed shift.
  EXPECT_EQ(St()->Get(kShop, "shift"), "null");
  EXPECT_EQ(lastNumber(*St(), kShop), 60);
  EXPECT_EQ(St()->ConflictCount(), 0);
}

// A background push holds the push lock while a sale waits for it, and
// rows are queued behind the sale meanwhile: the sale's push sends them in
// later passes. However those end, the sale's own result is not lost.
TEST_F(LiveWriteTest, ALaterPassEndingThePushKeepsTheLiveAnswer) {
  // The order matters: the replay enders come first, so a comparison with kBatchUnreached tells
  // whether a case needs a later batch.
  enum Ender { kReplayUnreached, kReplaySignIn, kBatchUnreached, kBatchSignIn, kBatchFailed };
  struct Case {
    const char* name;
    Ender ender;
  } enders[] = {{"replay unreached", kReplayUnreached},
                {"replay refused sign-in", kReplaySignIn},
                {"batch unreached", kBatchUnreached},
                {"batch refused sign-in", kBatchSignIn},
                {"batch answer not a success", kBatchFailed}};
  // The shop counter supplies the last digit of a 24-character id. Five enders with two verdicts
  // use 0 to 9, so an eleventh case would make the id too long.
  int shop = 0, pulls = 0;
  for (const Case& c : enders) {
    for (bool accept : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (accept ? ", sale accepted" : ", sale refused"));
      // A shop of its own per case, so no earlier case's rows are in the way.
      const std::string site = "0123456789abcdef0123456" + std::to_string(shop++);
      ASSERT_TRUE(St()->Put(site, "shift", R"({"id":"s1","status":"open","number":3})").ok());
      const std::string bg = "bg-row-" + site;
      Queue(bg, "cash", site, R"({"amount":1,"type":"in"})");
      // Gate for the background request: while it is shut, that push stays inside its batch and
      // keeps the lock.
      std::atomic<bool> release{false};
      svc.SetHandler([&](const Req& r) {
        if (r.path.find("/sync/push") != std::string::npos) {
          Obj body = J(r.body);
          const Obj& op = jArr(body, "ops")->at(0).as_object();
          const std::string ref = jStr(op, "client_ref");
          // Batches are told apart by their first op: the background row, the live sale, or a row
          // queued behind the sale, which meets the case's failure.
          if (ref == bg) {
            AwaitTrue([&] { return release.load(); });
            return FakeService::Ok(PushAnswer({{ref, "ok"}}));
          }
          if (!jBool(op, "live")) {
            if (c.ender == kBatchUnreached) return FakeService::Fail();
            if (c.ender == kBatchSignIn) return FakeService::Code(403);
            return FakeService::Code(500, R"({"success":false})");
          }
          return FakeService::Ok(
              R"({"success":true,"results":[{"client_ref":")" + ref +
              (accept ? R"(","status":"ok","server_id":"o1","response":{"success":true,"order":"o1"}}]})"
                      : R"(","status":"conflict"}]})"));
        }
        // In the batch cases the replay succeeds, so the push goes on to the later batch that ends
        // it.
        if (r.method == "PUT") {
          if (c.ender == kReplayUnreached) return FakeService::Fail();
          if (c.ender == kReplaySignIn) return FakeService::Code(401);
          return FakeService::Ok(R"({"success":true,"id":"c1"})");
        }
        return FakeService::Code(404);
      });
      std::thread background([&] { engine->PushSite(St(), site, ""); });
      // The sale may start only once the background batch has arrived at the service, which proves
      // that the lock is taken.
      ASSERT_TRUE(AwaitTrue([&] { return svc.Count("POST", Shop("/sync/push", site)) == 1; }));
      Answer a;
      std::thread cashier([&] {
        a = engine->Handle("POST", Shop("/pos-order", site),
                           R"({"items":[{"product_id":"p","qty":1,"price":5,"name":"P"}]})", "en");
      });
      // The background row and the sale make two. Waiting for both ensures that the customer
      // change queued next lands behind the sale.
      ASSERT_TRUE(AwaitTrue([&] { return St()->Pending(site).size() == 2; }));
      ASSERT_EQ(engine->Enqueue("PUT", Shop("/customers/c1", site), "{}", {}, "", "en").status, 200);
      if (c.ender >= kBatchUnreached) Queue("later-" + site, "cash", site, R"({"amount":1})");
      release = true;
      background.join();
      // The answer is written by the cashier thread, so it may be read only after this join.
      cashier.join();
      // Only the background push ends in a pull: every ender here ends the
      // sale's push before its pull.
      ASSERT_TRUE(engine->AwaitPulls(++pulls));

      RawDB raw(St()->Path());
      // Looked up by kind, because the newest row of the shop is by now one of those queued behind
      // the sale.
      OutboxRow sale = Row(raw.One("SELECT client_ref FROM outbox WHERE site_id = '" + site +
                                   "' AND kind = 'sale'"));
      EXPECT_EQ(sale.Status, accept ? "done" : "dropped");
      if (accept)
        EXPECT_EQ(a, (Answer{200, R"({"order":"o1","success":true})"}));
      else
        EXPECT_EQ(a, (Answer{409, R"({"message":"HTTP 409","success":false})"}));
      ExpectAnswerAgreesWithRow(a, sale);
      EXPECT_EQ(svc.Count("PUT", Shop("/customers/c1", site)), 1) << "a later pass ran";
      // The handler holds references to this iteration's locals, so it must be removed before they
      // go out of scope.
      svc.SetHandler(nullptr);
    }
  }
}

// The marks of an answer, its server time and its shift are kept together
// or not at all: rows marked done beside the old shift would drop what they
// did from the register's view, and the new shift beside pending rows would
// count them twice.
TEST_F(PushTest, ARefusedShiftWriteKeepsEveryRowPendingAndTheOldShift) {
  const std::string old = R"({"id":"s1","status":"open","number":3,"expected":100})";
  // The trigger below watches updates only, so a shift has to be stored already for the later
  // write to hit it.
  ASSERT_TRUE(St()->Put(kShop, "shift", old).ok());
  ASSERT_TRUE(St()->Put(kShop, "server_time", "5").ok());
  Queue("sale-0001", "sale", kShop,
        R"({"items":[{"product_id":"p","qty":1,"price":50,"name":"P"}],"pay":"cash"})");
  Queue("cash-0001", "cash", kShop, R"({"amount":5,"type":"in"})");
  {
    // Makes the shift write fail inside the database, a failure that the fake service could not
    // produce.
    RawDB raw(St()->Path());
    raw.Exec(
        "CREATE TRIGGER keep_shift BEFORE UPDATE ON kv WHEN NEW.k = 'shift' "
        "BEGIN SELECT RAISE(ABORT, 'shift refused'); END");
  }
  svc.On("POST", Shop("/sync/push"),
         FakeService::Ok(PushAnswer({{"sale-0001", "ok"}, {"cash-0001", "ok"}},
                                    R"("server_time":99,"shift":{"id":"s1","status":"open",)"
                                    R"("number":4,"expected":155})")));
  // Taken before the push, to show that marks which are rolled back do not count either.
  const uint64_t marks = St()->MarkCount(kShop);
  Push();
  EXPECT_EQ(Row("sale-0001").Status, "pending");
  EXPECT_EQ(Row("cash-0001").Status, "pending");
  EXPECT_EQ(St()->Get(kShop, "shift"), old);
  EXPECT_EQ(St()->Get(kShop, "server_time"), "5");
  EXPECT_EQ(lastNumber(*St(), kShop), 0);
  EXPECT_EQ(St()->MarkCount(kShop), marks);
  // The view adds the pending rows to the old shift: 100 + 50 for the cash sale + 5 paid in = 155.
  EXPECT_EQ(jNum(*ledger(*St(), kShop).current, "expected"), 155);

  RawDB(St()->Path()).Exec("DROP TRIGGER keep_shift");
  // The rows were left without a retry time, so the same batch goes again at once, and now
  // succeeds.
  Push();
  EXPECT_EQ(Row("sale-0001").Status, "done");
  EXPECT_EQ(St()->Get(kShop, "server_time"), "99");
  EXPECT_EQ(lastNumber(*St(), kShop), 4);
  // The server's shift already contains both rows, so the figure stays at 155. Counting them again
  // on top would give 210, and losing them with the old shift kept would give 100.
  EXPECT_EQ(jNum(*ledger(*St(), kShop).current, "expected"), 155);
}

// A shift opened offline and just pushed is either still pending or already
// the stored server shift, never neither: a sale rung in between would be
// refused as if the register were closed.
TEST_F(PushTest, AReaderBesidePushesOfAQueuedOpeningAlwaysSeesTheShiftOpen) {
  constexpr int kPushes = 200;
  svc.SetHandler([](const Req& r) {
    if (r.path.find("/sync/push") == std::string::npos) return FakeService::Code(404);
    std::string ref = vStr(jArr(J(r.body), "ops")->at(0).as_object().at("client_ref"));
    return FakeService::Ok(PushAnswer(
        {{ref, "ok"}}, R"("shift":{"id":"srv-)" + ref + R"(","status":"open","number":1})"));
  });
  // Queued before the reader starts, so there is no moment at which the reader could rightly find
  // the register closed.
  Queue("open-0", "shift_open", kShop, R"({"opening":1})");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, closed{0};
  // One store shared by both threads, so the reader looks at the very data the push is changing.
  StorePtr st = St();
  std::thread reader([&] {
    while (!done.load()) {
      ShiftView v = ledger(*st, kShop);
      ++reads;
      // Counted instead of asserted, so the reader keeps reading and the total can be reported at
      // the end.
      if (!v.current) ++closed;
    }
  });
  for (int i = 0; i < kPushes; ++i) {
    // The new opening is queued before the stored shift is cleared. The other order would leave a
    // gap with neither, and the reader would count it against the push.
    if (i > 0) Queue("open-" + std::to_string(i), "shift_open", kShop, R"({"opening":1})");
    // The server's shift has since been closed; only the queued opening is open.
    ASSERT_TRUE(st->Put(kShop, "shift", "null").ok());
    Push();
    EXPECT_EQ(Row("open-" + std::to_string(i)).Status, "done");
  }
  done = true;
  reader.join();
  // The number of reads is printed because a count of zero says little if the reader hardly ran.
  std::printf("reader: %d of %d reads beside %d pushes saw no open shift\n", closed.load(),
              reads.load(), kPushes);
  EXPECT_EQ(closed.load(), 0);
}

}  // namespace
}  // namespace mv::testing
