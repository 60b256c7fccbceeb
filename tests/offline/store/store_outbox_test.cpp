// The outbox and kv tables on a real file: sequence numbers (also under
// concurrent inserts), the status transitions and the lists the push and the
// sync status read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "offline/store/store_fixture.h"

namespace mv {
namespace {

using namespace mv::testing;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Each test gets its own folder and a fresh m.db in it, so sequence numbers start at 1 and no rows
// carry over between tests.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = MustOpenAt(tmp_ / "m.db");
    // MustOpenAt hands back null after recording a failure. The fatal assertion here keeps the
    // test body from running and dereferencing that null.
    ASSERT_TRUE(s_);
  }
  // Keeps the order of the rows, so ElementsAre on the result also checks how a list is sorted.
  std::vector<std::string> Refs(const std::vector<OutboxRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ClientRef);
    return out;
  }
  // Members are destroyed in reverse order, so declaring the folder first means s_ gives up its
  // store before the folder is deleted.
  TempFolder tmp_;
  std::shared_ptr<Store> s_;
};

TEST_F(OutboxTest, KvGetAndPut) {
  // A key that was never written reads as an empty string, not as an error.
  EXPECT_EQ(s_->Get("s1", "cursor"), "");
  ASSERT_TRUE(s_->Put("s1", "cursor", "1").ok());
  ASSERT_TRUE(s_->Put("s1", "cursor", "2").ok());
  ASSERT_TRUE(s_->Put("s2", "cursor", "9").ok());
  EXPECT_EQ(s_->Get("s1", "cursor"), "2");
  EXPECT_EQ(s_->Get("s2", "cursor"), "9");
  // Three puts have succeeded, two of them on the same shop and key. One row for s1 shows that the
  // second put replaced the first value instead of adding a row beside it.
  EXPECT_EQ(RawDB(s_->Path()).One("SELECT COUNT(*) FROM kv WHERE site_id = 's1'"), "1");
  // Values are bound, never spliced into the statement.
  ASSERT_TRUE(s_->Put("s1", "x'); DROP TABLE kv; --", "it's").ok());
  EXPECT_EQ(s_->Get("s1", "x'); DROP TABLE kv; --"), "it's");
}

TEST_F(OutboxTest, InsertStoresEveryColumnAndNumbersAcrossShops) {
  OutboxRow r = Op("a");
  // An empty status must be stored as "pending"; the expected row is adjusted to that below.
  r.Status = "";
  r.Attempts = 2;
  r.Next = 77;
  r.ServerSeen = 123;
  r.Seq = 999;  // ignored: the store numbers rows itself
  ASSERT_TRUE(s_->InsertOp(r).ok());
  auto got = s_->OpByRef("a");
  ASSERT_TRUE(got);
  r.Status = "pending";
  r.Seq = 1;
  EXPECT_EQ(got->ClientRef, r.ClientRef);
  EXPECT_EQ(got->SiteID, r.SiteID);
  EXPECT_EQ(got->Data, r.Data);
  EXPECT_EQ(got->ShiftRef, r.ShiftRef);
  EXPECT_EQ(got->At, r.At);
  EXPECT_EQ(got->By, r.By);
  EXPECT_EQ(got->CreatedAt, r.CreatedAt);
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->Attempts, 2);
  EXPECT_EQ(got->Next, 77);
  EXPECT_EQ(got->LocalNumber, r.LocalNumber);
  EXPECT_EQ(got->Seq, 1);
  EXPECT_EQ(got->ServerSeen, 123);

  ASSERT_TRUE(s_->InsertOp(Op("b")).ok());
  ASSERT_TRUE(s_->InsertOp(Op("c")).ok());
  EXPECT_EQ(s_->OpByRef("c")->Seq, 3);
  // Moves b to number 7 and to another shop. The next insert, for s9, must then get 8: the highest
  // number in the whole table plus one. Counting rows would give 4, and numbering per shop would
  // give 1.
  RawDB(s_->Path()).Exec("UPDATE outbox SET seq = 7, site_id = 'other' WHERE client_ref = 'b'");
  ASSERT_TRUE(s_->InsertOp(Op("d", "s9")).ok());
  EXPECT_EQ(s_->OpByRef("d")->Seq, 8);
  EXPECT_FALSE(s_->OpByRef("missing"));
}

TEST_F(OutboxTest, DuplicateClientRefFailsAndKeepsTheRow) {
  ASSERT_TRUE(s_->InsertOp(Op("a")).ok());
  OutboxRow again = Op("a");
  // The second row carries a different total, so an insert that overwrote the first would show up
  // in the Data check.
  again.Data = R"({"total":99})";
  Status st = s_->InsertOp(again);
  EXPECT_FALSE(st.ok());
  // SQLite's own constraint text has to reach the caller in the status message.
  EXPECT_THAT(st.message(), ::testing::HasSubstr("UNIQUE"));
  EXPECT_EQ(s_->OpByRef("a")->Data, R"({"total":10})");
  EXPECT_EQ(s_->PendingCount(), 1);
}

TEST_F(OutboxTest, SeqStaysUniqueAndIncreasingUnderConcurrentInserts) {
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // References such as t3-17 are unique across threads, so no insert can fail as a
        // duplicate. EXPECT is used because a fatal assertion in a thread would only leave the
        // lambda, not the test.
        EXPECT_TRUE(s_->InsertOp(Op("t" + std::to_string(t) + "-" + std::to_string(i))).ok());
      }
    });
  }
  // All inserts must have finished before the raw connection counts them.
  for (auto& th : threads) th.join();
  RawDB raw(s_->Path());
  // 6 threads with 40 rows each make 240 distinct numbers. Together with the lowest being 1 and
  // the highest 240, that leaves no room for a gap.
  EXPECT_EQ(raw.One("SELECT COUNT(DISTINCT seq) FROM outbox"), std::to_string(kThreads * kEach));
  EXPECT_EQ(raw.One("SELECT MIN(seq) || '-' || MAX(seq) FROM outbox"),
            "1-" + std::to_string(kThreads * kEach));
  // Insertion order (rowid) and seq agree: a later row never has a lower number.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM outbox a JOIN outbox b ON a.rowid < b.rowid "
                    "AND a.seq > b.seq"),
            "0");
}

TEST_F(OutboxTest, MarksMoveOnlyPendingRows) {
  for (const char* r : {"a", "b", "c", "d"}) ASSERT_TRUE(s_->InsertOp(Op(r)).ok());
  s_->MarkConflict("a", "stock changed", 50);
  s_->MarkDone("a", "srv-a", 60);  // already a conflict: no change
  s_->MarkRetry("b", 100);
  // A second retry adds to the attempts, giving 2, but replaces the next time, giving 200 and not
  // 300.
  s_->MarkRetry("b", 200);
  s_->MarkDone("c", "srv-c", 70);
  s_->MarkDropped("c", "late", 80);  // already done: no change
  s_->MarkDropped("d", "refused", 90);
  s_->MarkRetry("d", 300);  // no longer pending

  auto a = s_->OpByRef("a"), b = s_->OpByRef("b"), c = s_->OpByRef("c"), d = s_->OpByRef("d");
  EXPECT_EQ(a->Status, "conflict");
  EXPECT_EQ(a->Message, "stock changed");
  // DoneAt also records when a row became a conflict. It stays 50, since the later MarkDone at 60
  // must not touch the row.
  EXPECT_EQ(a->DoneAt, 50);
  EXPECT_EQ(a->ServerID, "");
  EXPECT_EQ(b->Status, "pending");
  EXPECT_EQ(b->Attempts, 2);
  EXPECT_EQ(b->NextAt(), 200);
  EXPECT_EQ(c->Status, "done");
  EXPECT_EQ(c->ServerID, "srv-c");
  EXPECT_EQ(c->DoneAt, 70);
  EXPECT_EQ(c->Message, "");
  EXPECT_EQ(d->Status, "dropped");
  EXPECT_EQ(d->Attempts, 0);
  EXPECT_EQ(s_->PendingCount(), 1);
  EXPECT_EQ(s_->ConflictCount(), 1);  // dropped is not a conflict
}

// The sequence of MarksMoveOnlyPendingRows, recorded in one batch, leaves
// every row exactly as the single marks do.
TEST_F(OutboxTest, MarkResultsMatchesTheSingleMarksInOrder) {
  using K = RowMark::Kind;
  // Text is the server's id for kDone and the message for kConflict and kDropped. At is the time
  // of the mark, except for kRetry, where it is the next attempt time. The last mark names a
  // reference that was never inserted and must not fail the batch.
  const std::vector<RowMark> marks = {
      {K::kConflict, "a", "stock changed", 50},
      {K::kDone, "a", "srv-a", 60},
      {K::kRetry, "b", "", 100},
      {K::kRetry, "b", "", 200},
      {K::kDone, "c", "srv-c", 70},
      {K::kDropped, "c", "late", 80},
      {K::kDropped, "d", "refused", 90},
      {K::kRetry, "d", "", 300},
      {K::kDone, "not-queued", "srv-x", 95},
  };
  auto single = MustOpenAt(tmp_ / "single.db");
  ASSERT_TRUE(single);
  // Row e gets no mark in either store, so the comparison also covers a row the batch should leave
  // alone.
  for (const char* r : {"a", "b", "c", "d", "e"}) {
    ASSERT_TRUE(s_->InsertOp(Op(r)).ok());
    ASSERT_TRUE(single->InsertOp(Op(r)).ok());
  }
  for (const RowMark& m : marks) {
    switch (m.kind) {
      case K::kDone:
        single->MarkDone(m.ClientRef, m.Text, m.At);
        break;
      case K::kConflict:
        single->MarkConflict(m.ClientRef, m.Text, m.At);
        break;
      case K::kDropped:
        single->MarkDropped(m.ClientRef, m.Text, m.At);
        break;
      case K::kRetry:
        single->MarkRetry(m.ClientRef, m.At);
        break;
    }
  }
  const uint64_t before = s_->PendingVersion();
  ASSERT_TRUE(s_->MarkResults(marks).ok());
  // Recording a batch must move the version, so that a reader holding the old number can tell the
  // queue changed.
  EXPECT_NE(s_->PendingVersion(), before);
  for (const char* r : {"a", "b", "c", "d", "e"}) {
    SCOPED_TRACE(r);
    auto batch = s_->OpByRef(r), one = single->OpByRef(r);
    ASSERT_TRUE(batch && one);
    EXPECT_EQ(batch->Status, one->Status);
    EXPECT_EQ(batch->ServerID, one->ServerID);
    EXPECT_EQ(batch->Message, one->Message);
    EXPECT_EQ(batch->DoneAt, one->DoneAt);
    EXPECT_EQ(batch->Attempts, one->Attempts);
    EXPECT_EQ(batch->NextAt(), one->NextAt());
  }
  EXPECT_FALSE(s_->OpByRef("not-queued"));
  // An empty batch is a success, so callers need no check of their own.
  EXPECT_TRUE(s_->MarkResults({}).ok());
}

// A batch that cannot be recorded marks none of its rows: they stay pending
// and are pushed again with the same references.
TEST_F(OutboxTest, MarkResultsRecordsNothingWhenTheStoreIsBusy) {
  s_.reset();
  CloseAll();
  // The short timeout is in force while busy.db is opened, and 10000 is set right afterwards so
  // that stores opened by later tests do not inherit 50.
  SetBusyTimeoutForTesting(50);
  s_ = MustOpenAt(tmp_ / "busy.db");
  SetBusyTimeoutForTesting(10000);
  ASSERT_TRUE(s_);
  for (const char* r : {"a", "b"}) ASSERT_TRUE(s_->InsertOp(Op(r)).ok());
  RawDB other(tmp_ / "busy.db");
  // BEGIN IMMEDIATE takes SQLite's write lock at once without changing a row, so the store cannot
  // write until the ROLLBACK.
  other.Exec("BEGIN IMMEDIATE");
  using K = RowMark::Kind;
  EXPECT_FALSE(s_->MarkResults({{K::kDone, "a", "srv-a", 1}, {K::kDone, "b", "srv-b", 1}}).ok());
  other.Exec("ROLLBACK");
  EXPECT_EQ(s_->PendingCount(), 2);
  // The same store must be able to record again once the lock is gone, so the refused batch may
  // not leave it stuck.
  EXPECT_TRUE(s_->MarkResults({{K::kDone, "a", "srv-a", 1}}).ok());
  EXPECT_EQ(s_->OpByRef("a")->Status, "done");
  EXPECT_EQ(s_->PendingCount(), 1);
}

// The writes of a push answer go with its marks, and numbers kept in kv are
// only ever raised, also when written beside other writes; PutMarked counts
// like a push answer.
TEST_F(OutboxTest, MarkResultsWritesWithTheMarksAndRaisesOnlyUpwards) {
  using K = RowMark::Kind;
  for (const char* r : {"a", "b"}) ASSERT_TRUE(s_->InsertOp(Op(r)).ok());
  ASSERT_TRUE(s_->Put("s1", "server_time", "100").ok());
  ASSERT_TRUE(s_->Put("s1", "last_number", "junk").ok());
  // The third field set to true makes a write raise-only; without it the value is simply replaced.
  // Here 90 loses to the stored 100, 7 beats junk read as 0, and fresh, which has no row yet,
  // takes 3.
  ASSERT_TRUE(s_->MarkResults({{K::kDone, "a", "srv-a", 1}}, "s1",
                              {{"shift", "{}"}, {"server_time", "90", true},
                               {"last_number", "7", true}, {"fresh", "3", true}})
                  .ok());
  EXPECT_EQ(s_->OpByRef("a")->Status, "done");
  EXPECT_EQ(s_->Get("s1", "shift"), "{}");
  EXPECT_EQ(s_->Get("s1", "server_time"), "100");  // not lowered
  EXPECT_EQ(s_->Get("s1", "last_number"), "7");    // junk counts as 0
  EXPECT_EQ(s_->Get("s1", "fresh"), "3");
  EXPECT_EQ(s_->MarkCount("s1"), 1u);
  EXPECT_EQ(s_->MarkCount("s2"), 0u);
  // Writes of one call see those before them: 100 is raised to 120, and the 110 that follows no
  // longer counts.
  ASSERT_TRUE(s_->PutAll("s1", {{"server_time", "120", true}, {"server_time", "110", true}}).ok());
  EXPECT_EQ(s_->Get("s1", "server_time"), "120");
  EXPECT_EQ(s_->MarkCount("s1"), 1u);  // plain writes are no marks

  // One write refused: no mark, no write, no count.
  RawDB raw(tmp_ / "m.db");
  // The trigger fires on updates only, which is enough because the first batch already created the
  // shift row for s1.
  raw.Exec(
      "CREATE TRIGGER no_shift BEFORE UPDATE ON kv WHEN NEW.k = 'shift' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The raise to 200 stands ahead of the refused shift, so finding 120 afterwards proves that an
  // earlier write of the batch was rolled back.
  EXPECT_FALSE(s_->MarkResults({{K::kDone, "b", "srv-b", 1}}, "s1",
                               {{"server_time", "200", true}, {"shift", "[]"}})
                   .ok());
  EXPECT_EQ(s_->OpByRef("b")->Status, "pending");
  EXPECT_EQ(s_->Get("s1", "server_time"), "120");
  EXPECT_EQ(s_->Get("s1", "shift"), "{}");
  EXPECT_EQ(s_->MarkCount("s1"), 1u);
  EXPECT_FALSE(s_->PutAll("s1", {{"cursor", "5"}, {"shift", "[]"}}).ok());
  EXPECT_EQ(s_->Get("s1", "cursor"), "");
  EXPECT_FALSE(s_->PutMarked("s1", {{"shift", "[]"}}).ok());
  EXPECT_EQ(s_->MarkCount("s1"), 1u);
  raw.Exec("DROP TRIGGER no_shift");

  // A shift learnt outside a push counts as a mark, unless one came since
  // the count it was asked at.
  ASSERT_TRUE(s_->PutMarked("s1", {{"shift", R"({"id":"x"})"}, {"last_number", "9", true}}).ok());
  EXPECT_EQ(s_->Get("s1", "last_number"), "9");
  EXPECT_EQ(s_->MarkCount("s1"), 2u);
  // The caller asked at count 1, but the count is now 2. The call still reports success, yet
  // writes nothing and does not count.
  EXPECT_TRUE(s_->PutMarked("s1", {{"shift", "null"}}, 1).ok());
  EXPECT_EQ(s_->Get("s1", "shift"), R"({"id":"x"})");
  EXPECT_EQ(s_->MarkCount("s1"), 2u);
  // Here the given count matches the current 2, so the shift is written and the count moves to 3.
  ASSERT_TRUE(s_->PutMarked("s1", {{"shift", "{}"}}, 2).ok());
  EXPECT_EQ(s_->Get("s1", "shift"), "{}");
  EXPECT_EQ(s_->MarkCount("s1"), 3u);
  EXPECT_EQ(s_->MarkCount("s2"), 0u);

  // What the ledger reads, read together.
  std::optional<uint64_t> version;
  std::vector<OutboxRow> pending;
  // Values come back in the order of the keys asked for, with an empty string for the missing one.
  EXPECT_THAT(s_->Snapshot("s1", {"shift", "none"}, &version, &pending), ElementsAre("{}", ""));
  EXPECT_EQ(version, s_->PendingVersion());
  EXPECT_THAT(Refs(pending), ElementsAre("b"));
}

TEST_F(OutboxTest, PendingListsInQueueOrderPerShop) {
  ASSERT_TRUE(s_->InsertOp(Op("late", "s1", 9000)).ok());
  ASSERT_TRUE(s_->InsertOp(Op("other", "s2", 1)).ok());
  ASSERT_TRUE(s_->InsertOp(Op("early", "s1", 10)).ok());
  ASSERT_TRUE(s_->InsertOp(Op("gone", "s1", 5)).ok());
  s_->MarkDone("gone", "x", 1);
  // The row created at 9000 comes before the one created at 10 because it was inserted first.
  EXPECT_THAT(Refs(s_->Pending("s1")), ElementsAre("late", "early"));  // seq first
  EXPECT_THAT(s_->PendingSites(), UnorderedElementsAre("s1", "s2"));
  EXPECT_EQ(s_->PendingCount(), 3);
  EXPECT_TRUE(s_->Pending("s3").empty());
}

TEST_F(OutboxTest, HasPendingPerShopBesideAWritersTransaction) {
  EXPECT_FALSE(s_->HasPending("s1"));
  ASSERT_TRUE(s_->InsertOp(Op("a", "s1")).ok());
  ASSERT_TRUE(s_->InsertOp(Op("b", "s2")).ok());
  s_->MarkDone("b", "srv-b", 1);
  EXPECT_TRUE(s_->HasPending("s1"));
  EXPECT_FALSE(s_->HasPending("s2"));

  // Another connection's open write transaction: the read sees the last
  // committed rows and does not wait for it.
  RawDB other(tmp_ / "m.db");
  other.Exec("BEGIN IMMEDIATE; UPDATE outbox SET status = 'done' WHERE client_ref = 'a';");
  EXPECT_TRUE(s_->HasPending("s1"));
  other.Exec("COMMIT");
  // The change came from another connection, so the answer has to come from the file and not from
  // something remembered at the previous call.
  EXPECT_FALSE(s_->HasPending("s1"));
}

TEST_F(OutboxTest, PendingOpsParseDataAndKeepBadRows) {
  OutboxRow good = Op("a"), bad = Op("b"), list = Op("c");
  bad.Data = "{not json";
  // This is valid JSON but not an object, and it must end up with empty Data just like the text
  // that does not parse.
  list.Data = "[1,2]";
  for (const auto& r : {good, bad, list}) ASSERT_TRUE(s_->InsertOp(r).ok());
  auto ops = s_->PendingOps("s1");
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].ClientRef, "a");
  EXPECT_EQ(jNum(ops[0].Data, "total"), 10);
  EXPECT_EQ(ops[0].ShiftRef, "shift-1");
  EXPECT_EQ(ops[0].By, "Sara");
  // Op sets At to one less than createdAt, so the default 1000 gives 999.
  EXPECT_EQ(ops[0].At, 999);
  EXPECT_TRUE(ops[1].Data.empty());
  EXPECT_TRUE(ops[2].Data.empty());
}

TEST_F(OutboxTest, ConflictsNewestTwentyUntilAcknowledged) {
  for (int i = 0; i < 25; ++i) {
    std::string ref = "c" + std::to_string(i);
    // Odd numbers go to s1 and even ones to s2, so the list below has to span both shops.
    ASSERT_TRUE(s_->InsertOp(Op(ref, i % 2 ? "s1" : "s2", 1000 + i)).ok());
    s_->MarkConflict(ref, "no", 5);
  }
  auto rows = s_->Conflicts();
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().ClientRef, "c24");
  // Twenty rows counted down from c24 end at c5. The count that follows is not cut to twenty and
  // still reports 25.
  EXPECT_EQ(rows.back().ClientRef, "c5");
  EXPECT_EQ(s_->ConflictCount(), 25);

  s_->AckConflicts();
  EXPECT_EQ(s_->ConflictCount(), 0);
  EXPECT_TRUE(s_->Conflicts().empty());
  // c3 was too old to be among the twenty listed, yet acknowledging covers it too. Only its status
  // changes; the time of the conflict stays.
  EXPECT_EQ(s_->OpByRef("c3")->Status, "seen");
  EXPECT_EQ(s_->OpByRef("c3")->DoneAt, 5);
}

}  // namespace
}  // namespace mv
