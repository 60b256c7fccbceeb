// The engine's core: status, store choice, dirty tracking, freshen and the
// background cycle, against a scripted host and a hand-moved clock.
#include "offline/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "offline/support/engine_fixture.h"

namespace mv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The comparison is on text, so it pins the key order as well as the values. With an empty notice
// the "notice" key is left out altogether, not written as an empty string.
TEST(SyncStatusTest, FreshEngineEncodesZerosInOrderWithoutNotice) {
  FakeHost host;
  Engine e(host, "/nonexistent", "");
  EXPECT_EQ(e.CurrentStatus().JSON(),
            R"({"mobile":"","pending":0,"conflicts":0,"syncing":false,"offline":false,)"
            R"("auth_needed":false,"last_ok_at":0,"products":0,"warming":false,"warm_at":0})");
}

TEST(SyncStatusTest, NoticeStandsBetweenProductsAndWarming) {
  SyncStatus s;
  s.Mobile = "09<1>";
  s.Notice = "database: \"x\"";
  s.Pending = 3;
  s.WarmAt = 1750000000000;
  EXPECT_EQ(s.JSON(), R"({"mobile":"09\u003c1\u003e","pending":3,"conflicts":0,"syncing":false,)"
                      R"("offline":false,"auth_needed":false,"last_ok_at":0,"products":0,)"
                      R"("notice":"database: \"x\"","warming":false,"warm_at":1750000000000})");
  // The page parses it as JSON.
  EXPECT_TRUE(ParseJ(s.JSON()).has_value());
}

// Deletions alone or a category change alone must be enough for Any(), with no product changed.
TEST(PullChangeTest, JSONAndAny) {
  PullChange c;
  EXPECT_FALSE(c.Any());
  EXPECT_EQ(c.JSON(), R"({"products":0,"deleted":0,"cats":false})");
  c.Cats = true;
  EXPECT_TRUE(c.Any());
  EXPECT_TRUE((PullChange{0, 2, false}.Any()));
  EXPECT_EQ((PullChange{1, 0, false}.JSON()), R"({"products":1,"deleted":0,"cats":false})");
}

// The cases sit on both sides of each boundary: 502 to 504 and 520 to 530 count as not reached,
// while their neighbours 501, 505, 519 and 531 do. An answer such as 401 or 500 still proves that
// the server was there.
TEST(ReachedTest, UnreachableStatusesAndErrors) {
  struct Case {
    int status;
    bool reached;
  } cases[] = {{0, false},  {200, true},  {401, true},  {404, true},  {500, true},
               {501, true}, {502, false}, {503, false}, {504, false}, {505, true},
               {519, true}, {520, false}, {525, false}, {530, false}, {531, true}};
  // Both overloads have to agree: the one taking a status code with a Status, and the one taking a
  // Result.
  for (const Case& c : cases) {
    EXPECT_EQ(reached(c.status, Status()), c.reached) << c.status;
    EXPECT_EQ(reached(Result<Answer>(Answer{c.status, ""})), c.reached) << c.status;
  }
  // An error outweighs the status code, so even a 200 beside it counts as not reached.
  EXPECT_FALSE(reached(200, Error(Code::kUnavailable, "down")));
  EXPECT_FALSE(reached(Result<Answer>(Error(Code::kUnavailable, "down"))));
}

class EngineTest : public EngineFixture {};

TEST_F(EngineTest, NobodySignedInTheTickOnlyRefreshes) {
  host.SetMobile("");
  // A site is set so that the missing account is the one reason left for the tick to do no work;
  // without a site, pulls and warm-ups would be skipped anyway.
  engine->SetSite(kSite);
  engine->tick();
  SyncStatus s = engine->CurrentStatus();
  EXPECT_EQ(s.Mobile, "");
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Conflicts, 0);
  EXPECT_EQ(s.Products, 0);
  EXPECT_FALSE(s.AuthNeeded);
  EXPECT_EQ(engine->pushes + engine->pulls + engine->warms, 0);
  EXPECT_TRUE(host.Requests().empty());
  // With no account there is no database to choose, so the store is null and callers must be ready
  // for that.
  EXPECT_EQ(engine->store(), nullptr);
}

TEST_F(EngineTest, OfflineTheTickOnlyRefreshes) {
  // The sale goes into the outbox before the host turns unusable. The tick must still count it,
  // because the pending number comes from the local store and needs no network.
  QueueSale("ref-0001", "p1", 1);
  engine->SetSite(kSite);
  host.SetUsable(false);
  engine->tick();
  SyncStatus s = engine->CurrentStatus();
  EXPECT_TRUE(s.Offline);
  EXPECT_EQ(s.Mobile, kMobile);
  EXPECT_EQ(s.Pending, 1);
  EXPECT_EQ(engine->pushes + engine->pulls + engine->warms, 0);
}

TEST_F(EngineTest, TickPushesEveryPendingShopThenPullsAndWarmsTheCurrentOne) {
  // The two sales belong to different shops, and only kSite becomes the current one. Pushing
  // covers each shop with pending sales, while pull and warm-up run once, for the current shop.
  QueueSale("ref-a-0001", "p1", 1, kSite);
  QueueSale("ref-b-0001", "p1", 1, kOther);
  engine->SetSite(kSite);
  engine->tick();
  std::vector<std::string> pushed = engine->PushedSites();
  // Sorted because the order in which a tick visits the shops is not part of what is checked here.
  std::sort(pushed.begin(), pushed.end());
  EXPECT_THAT(pushed, ElementsAre(kSite, kOther));
  EXPECT_EQ(engine->pulls, 1);
  EXPECT_EQ(engine->warms, 1);
}

TEST_F(EngineTest, UnreachedPushStopsTheTick) {
  QueueSale("ref-a-0001", "p1", 1, kSite);
  QueueSale("ref-b-0001", "p1", 1, kOther);
  engine->SetSite(kSite);
  // The false says that the push did not reach the server. With two shops waiting, a tick that
  // carried on would count two pushes and then pull.
  engine->onPush = [](const std::string&) { return PushResult{false, std::nullopt}; };
  engine->tick();
  EXPECT_EQ(engine->pushes, 1);  // no further shops
  EXPECT_EQ(engine->pulls, 0);
  EXPECT_EQ(engine->warms, 0);
}

TEST_F(EngineTest, NoSiteNoPull) {
  // The fixture sets no current site and nothing is queued, so the tick has neither a shop to pull
  // nor one to push.
  engine->tick();
  EXPECT_EQ(engine->pulls, 0);
  EXPECT_EQ(engine->warms, 0);
}

TEST_F(EngineTest, AFaultInATickIsDropped) {
  QueueSale("ref-a-0001", "p1", 1, kSite);
  // No site is needed for this fault to occur: the queued sale alone makes the tick push, and the
  // push throws.
  engine->onPush = [](const std::string&) -> PushResult { throw std::runtime_error("boom"); };
  int64_t before = engine->TicksForTesting();
  engine->Start();
  ASSERT_TRUE(clock.AwaitSleeper(clock.SteadyMs() + 2000));
  clock.Advance(2000);
  // The tick is counted although it threw. The second tick further down is the real proof: it can
  // only come if the exception did not end the cycle's thread.
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == before + 1; }));
  engine->Kick();
  ASSERT_TRUE(clock.AwaitSleeper(clock.SteadyMs() + 1000));
  clock.Advance(1000);
  EXPECT_TRUE(Eventually([&] { return engine->TicksForTesting() == before + 2; }));
}

TEST_F(EngineTest, StatusCountsProductsAndWarmAtOfTheCurrentShop) {
  // The rows are stored before any site is chosen, so the first refresh shows that the count
  // belongs to the current shop and not to the whole database.
  AddProducts({J(R"({"id":"p1","name":"A"})"), J(R"({"id":"p2","name":"B"})")});
  ASSERT_TRUE(Store()->Put(kSite, "warm_at", "1749999999000").ok());
  engine->refreshStatus();
  EXPECT_EQ(engine->CurrentStatus().Products, 0);  // no current shop yet
  engine->SetSite(kSite);
  engine->refreshStatus();
  EXPECT_EQ(engine->CurrentStatus().Products, 2);
  EXPECT_EQ(engine->CurrentStatus().WarmAt, 1749999999000);
}

// warm_at is kept as decimal text; anything else reads as 0 (and leaves the
// status free to take a proper value later).
TEST_F(EngineTest, WarmAtIsReadAsDecimalDigitsOnly) {
  engine->SetSite(kSite);
  // Each text would get past a looser parser: "0x10" as hexadecimal 16, "1.5", "1e3" and "inf" as
  // floating point, " 12" where leading blanks are skipped, "12 " where trailing characters are
  // ignored.
  for (const char* text : {"0x10", "1.5", " 12", "12 ", "1e3", "abc", "", "inf"}) {
    ASSERT_TRUE(Store()->Put(kSite, "warm_at", text).ok());
    engine->refreshStatus();
    EXPECT_EQ(engine->CurrentStatus().WarmAt, 0) << "'" << text << "'";
  }
  ASSERT_TRUE(Store()->Put(kSite, "warm_at", "16").ok());
  engine->refreshStatus();
  EXPECT_EQ(engine->CurrentStatus().WarmAt, 16);
}

TEST_F(EngineTest, AuthNeededFollowsTheCurrentAccount) {
  // The mark is tied to the account's number. Switching to another account therefore clears the
  // flag at the next refresh, without anything being reset.
  engine->SetAuthBad(kMobile);
  engine->refreshStatus();
  EXPECT_TRUE(engine->CurrentStatus().AuthNeeded);
  host.SetMobile("09129999999");
  engine->refreshStatus();
  EXPECT_FALSE(engine->CurrentStatus().AuthNeeded);
}

TEST_F(EngineTest, OnStatusIsToldOncePerChangeOutsideTheLock) {
  std::vector<SyncStatus> seen;
  engine->SetOnStatus([&](const SyncStatus& s) {
    seen.push_back(s);
    (void)engine->CurrentStatus();  // would deadlock if called under the lock
  });
  // The size is checked right after these two calls, so the callback must have run before each of
  // them returns. The second call counts as a change because it fills in the account number, which
  // was still empty.
  engine->setStatus([](SyncStatus& s) { s.Syncing = true; });
  engine->refreshStatus();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].Syncing);
  EXPECT_EQ(seen[1].Mobile, kMobile);
  EXPECT_TRUE(seen[1].Syncing);  // a refresh keeps what it does not count
}

TEST_F(EngineTest, DatabaseThatCannotOpenGivesANotice) {
  // The engine already exists when this file takes the folder's place. That works because the
  // database is opened when it is first asked for, not in the constructor.
  WriteFile(folder / "offline", "a file where the folder should be");
  EXPECT_EQ(engine->store(), nullptr);
  engine->refreshStatus();
  EXPECT_THAT(engine->CurrentStatus().Notice, StartsWith("database: "));
  EXPECT_THAT(engine->CurrentStatus().JSON(), ::testing::HasSubstr(R"("notice":"database: )"));
}

TEST_F(EngineTest, SetAsideNoticeStaysUntilReplaced) {
  std::filesystem::create_directories(folder / "offline");
  // 4096 bytes of 'x' lack the header of an SQLite file, so this one really is broken, unlike a
  // file that merely cannot be opened.
  WriteFile(folder / ("offline/" + FileName(kMobile)), std::string(4096, 'x'));
  engine->refreshStatus();
  std::string notice = engine->CurrentStatus().Notice;
  EXPECT_THAT(notice, StartsWith("broken database set aside: "));
  // Signing out must not wipe the notice: the user still has to learn that a file was set aside.
  host.SetMobile("");
  engine->refreshStatus();
  EXPECT_EQ(engine->CurrentStatus().Notice, notice);
  // Any later notice may replace it. After that, opening a healthy database for another account
  // must leave the newer text alone too.
  engine->setStatus([](SyncStatus& s) { s.Notice = "pull: failed"; });
  host.SetMobile("09129999999");  // a healthy database has no notice of its own
  engine->refreshStatus();
  EXPECT_EQ(engine->CurrentStatus().Notice, "pull: failed");
}

TEST_F(EngineTest, EmptySiteNoticesChangeNothing) {
  // An empty site must not be recorded as a key of its own, or isDirty("") would turn true here.
  engine->MarkDirty("");
  engine->MarkDirtyWrite("");
  EXPECT_FALSE(engine->isDirty(""));
  EXPECT_FALSE(engine->recentWrite(""));
}

TEST_F(EngineTest, RecentWriteLastsTenSeconds) {
  EXPECT_FALSE(engine->recentWrite(kSite));  // never written
  engine->MarkDirty(kSite);
  EXPECT_FALSE(engine->recentWrite(kSite));  // a live notice is no write
  engine->MarkDirtyWrite(kSite);
  // The window is half open: at 9999 ms the write is still recent, at exactly 10000 ms it no
  // longer is.
  clock.Advance(9999);
  EXPECT_TRUE(engine->recentWrite(kSite));
  clock.Advance(1);
  EXPECT_FALSE(engine->recentWrite(kSite));
}

// A till's clock corrected at boot must not make a write recent for hours,
// nor forget one at once.
TEST_F(EngineTest, RecentWriteIgnoresWallClockSteps) {
  // One hour back and one hour forward. Measured on the wall clock, the first would give the write
  // a negative age and keep it recent for an hour more, the second would make it an hour old at
  // once.
  for (int64_t step : {-3'600'000LL, 3'600'000LL}) {
    SCOPED_TRACE(step);
    engine->MarkDirtyWrite(kSite);
    clock.StepWall(step);
    EXPECT_TRUE(engine->recentWrite(kSite));
    // Ten seconds of real waiting end the window, so the second round starts with no recent write
    // left over.
    clock.Advance(10000);
    EXPECT_FALSE(engine->recentWrite(kSite));
  }
}

TEST_F(EngineTest, DirtyUntilAPullThatStartedAfterTheNotice) {
  StorePtr st = Store();
  EXPECT_FALSE(engine->isDirty(kSite));
  // The notice comes before the tick, so the pull inside that tick starts after it and may clear
  // the mark.
  engine->MarkDirty(kSite);
  EXPECT_TRUE(engine->isDirty(kSite));
  host.On("GET", Shop("/sync/pull"), FakeHost::Ok(R"({"success":true})"));
  engine->SetSite(kSite);
  engine->tick();
  EXPECT_FALSE(engine->isDirty(kSite));
  EXPECT_FALSE(engine->isDirty(kOther));
}

TEST_F(EngineTest, FreshenOfACleanShopDoesNothing) {
  engine->freshen(Store(), kSite);
  EXPECT_EQ(engine->pulls, 0);
}

TEST_F(EngineTest, FreshenOfflineDoesNothing) {
  // Even a recent write, which would otherwise make freshen wait, is ignored while offline. The
  // call runs on the test's own thread and nothing moves the clock, so a wait here would never
  // end.
  engine->MarkDirtyWrite(kSite);
  host.SetUsable(false);
  engine->freshen(Store(), kSite);
  EXPECT_EQ(engine->pulls, 0);
}

TEST_F(EngineTest, FreshenAfterARecentWriteWaitsForThePull) {
  engine->MarkDirtyWrite(kSite);
  host.On("GET", Shop("/sync/pull"), FakeHost::Ok(R"({"success":true})"));
  // The clock stands still during this call, so it can only return because the pull ended, not
  // because the time limit ran out.
  engine->freshen(Store(), kSite);  // returns once the pull has ended
  EXPECT_EQ(host.Count("GET", Shop("/sync/pull")), 1);
  EXPECT_FALSE(engine->isDirty(kSite));
}

TEST_F(EngineTest, FreshenAfterARecentWriteGivesUpAfterSixSeconds) {
  engine->MarkDirtyWrite(kSite);
  host.On("GET", Shop("/sync/pull"), FakeHost::Hang());
  std::atomic<bool> done{false};
  int64_t start = clock.SteadyMs();
  // freshen blocks until the clock moves, so it needs a thread of its own while the test moves the
  // clock by hand.
  std::thread t([&] {
    engine->freshen(Store(), kSite);
    done = true;
  });
  ASSERT_TRUE(host.AwaitHanging(1));
  // The clock may only be advanced once the waiter is registered. Moving it earlier would shift
  // the start of the wait, and the checks at 5999 and 6000 ms would no longer mean anything.
  ASSERT_TRUE(clock.AwaitSleeper(start + 6000));
  clock.Advance(5999);
  EXPECT_FALSE(done.load());
  clock.Advance(1);
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  t.join();
  // freshen has given up but its pull is still hanging in the host, so it has to be let go before
  // the fixture is torn down.
  host.ReleaseHangs();
}

TEST_F(EngineTest, FreshenStartsAtMostOneBackgroundRefresh) {
  engine->MarkDirty(kSite);  // a live notice: no recent write, so no waiting
  host.On("GET", Shop("/sync/pull"), FakeHost::Hang());
  engine->freshen(Store(), kSite);  // returns at once
  ASSERT_TRUE(host.AwaitHanging(1));
  // The shop is still dirty and the first pull still hangs, so a missing guard would show as a
  // count of 2 or 3.
  engine->freshen(Store(), kSite);
  engine->freshen(Store(), kSite);
  EXPECT_EQ(engine->pulls, 1);
  host.ReleaseHangs();
  // Once it has ended, the next freshen may start another.
  ASSERT_TRUE(Eventually([&] {
    // Called again on each poll because the guard is cleared some time after the hang is released,
    // and a call made too early starts nothing. The check is >= 2 because more than one pull may
    // have run by the time it is read.
    engine->freshen(Store(), kSite);
    return engine->pulls >= 2;
  }));
}

TEST_F(EngineTest, AFaultInAFreshenPullIsDropped) {
  engine->MarkDirty(kSite);
  // The throwing pull never completes, so the shop stays dirty and later calls still have a reason
  // to start another one.
  engine->onPull = [](const std::string&, bool, bool) -> bool { throw std::runtime_error("x"); };
  engine->freshen(Store(), kSite);
  ASSERT_TRUE(Eventually([&] {
    engine->freshen(Store(), kSite);
    return engine->pulls >= 2;  // the flag was cleared despite the fault
  }));
}

// The cycle: 2 s first wait, then a tick every 30 s, or 1 s after a kick.
TEST_F(EngineTest, CycleWaitsTwoSecondsThenEveryThirtyOrOneAfterAKick) {
  // The expected wake-up times below are measured from t0. Each AwaitSleeper must come before the
  // next Advance, so that the cycle is known to be waiting when time moves.
  const int64_t t0 = clock.SteadyMs();
  engine->Start();
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 2000));
  EXPECT_EQ(engine->TicksForTesting(), 0);
  engine->Kick();  // the first wait is not cut short
  clock.Advance(1999);
  EXPECT_EQ(engine->TicksForTesting(), 0);
  clock.Advance(1);
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 1; }));

  // The kick made during the first wait is still queued: one pause, one tick.
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 3000));
  clock.Advance(1000);
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 2; }));
  // The timer's next tick is due at 2000 + 30000 = 32000, not 33000: the extra tick at 3000 did
  // not push it back.
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 32000));

  // A kick wakes the waiting cycle; 1 s later one tick. Kicks made during
  // that pause stay queued as one: one more pause, one more tick, then the
  // timer. (They are made during the pause, where the cycle does not take
  // them: two kicks made while it waits could be taken one by one.)
  engine->Kick();
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 4000));
  engine->Kick();
  engine->Kick();
  EXPECT_EQ(engine->TicksForTesting(), 2);
  // This reaches t0 + 4000 and ends the pause with the third tick. The kicks queued meanwhile then
  // start another pause, until t0 + 5000.
  clock.Advance(1000);
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 3; }));
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 5000));
  clock.Advance(1000);
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 4; }));
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 32000));
  // Had the two kicks been queued separately, a second pause would now be ending at t0 + 6000.
  // Waiting first for the sleeper at t0 + 32000 makes sure that the cycle has settled before its
  // absence is checked.
  EXPECT_FALSE(clock.HasSleeper(clock.SteadyMs() + 1000));
  EXPECT_EQ(engine->TicksForTesting(), 4);

  // The timer keeps its 30 s grid from the end of the first wait.
  clock.Advance(t0 + 32000 - clock.SteadyMs());
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 5; }));
  // Again one grid step on: 2000 + 2 * 30000 = 62000.
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 62000));
}

// The waits of the cycle and of freshen run on the steady clock: a wall
// clock set back an hour in the middle of one stretches nothing.
TEST_F(EngineTest, WallClockStepBackStretchesNoCycleWait) {
  const int64_t t0 = clock.SteadyMs();
  engine->Start();
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 2000));
  clock.StepWall(-3'600'000);
  clock.Advance(2000);
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 1; }));
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 32000));
  // The second step comes in the middle of the 30 s wait, so both the first wait and the regular
  // one are covered.
  clock.StepWall(-3'600'000);
  clock.Advance(30000);
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 2; }));
}

TEST_F(EngineTest, WallClockStepBackStretchesNoFreshenWait) {
  engine->MarkDirtyWrite(kSite);
  host.On("GET", Shop("/sync/pull"), FakeHost::Hang());
  std::atomic<bool> done{false};
  const int64_t start = clock.SteadyMs();
  std::thread t([&] {
    engine->freshen(Store(), kSite);
    done = true;
  });
  ASSERT_TRUE(host.AwaitHanging(1));
  ASSERT_TRUE(clock.AwaitSleeper(start + 6000));
  clock.StepWall(-3'600'000);
  clock.Advance(6000);
  // This is an EXPECT and not an ASSERT because the thread below still has to be joined: leaving
  // the test with it running would end the whole process.
  EXPECT_TRUE(Eventually([&] { return done.load(); })) << "the step back stretched freshen's wait";
  clock.Advance(3'600'000);  // ends a stretched wait, so that the test can report
  t.join();
  host.ReleaseHangs();
}

TEST_F(EngineTest, ChangedRefreshesAndKicks) {
  QueueSale("ref-0001", "p1", 1);
  // The cycle is not running yet. The new count must show at once from the refresh, while the kick
  // stays queued until the first wait is over.
  engine->Changed();
  EXPECT_EQ(engine->CurrentStatus().Pending, 1);
  const int64_t t0 = clock.SteadyMs();
  engine->Start();
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 2000));
  clock.Advance(2000);
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 1; }));
  // The cycle waits until 2000 + 1000 = 3000, the pause after a kick; without one it would be
  // waiting for t0 + 32000.
  EXPECT_TRUE(clock.AwaitSleeper(t0 + 3000));  // the kick is waiting
}

// The network coming back (or another account) wakes the cycle with no
// gathering pause: what was queued offline is pushed the moment the page
// finds the server. A plain kick after it pauses again.
TEST_F(EngineTest, WakeTicksAtOnceAndKicksStillPause) {
  QueueSale("ref-0001", "p1", 1);
  const int64_t t0 = clock.SteadyMs();
  engine->Start();
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 2000));
  clock.Advance(2000);
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 1; }));
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 32000));

  // The clock is not advanced between this call and the second tick, so any pause before the tick
  // would leave the test waiting in vain.
  engine->Wake();
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 2; }))
      << "the tick waited for the clock";
  EXPECT_EQ(engine->CurrentStatus().Pending, 1) << "the status was refreshed";
  // The extra tick leaves the 30 s grid where it was.
  ASSERT_TRUE(clock.AwaitSleeper(t0 + 32000));

  engine->Kick();
  ASSERT_TRUE(clock.AwaitSleeper(clock.SteadyMs() + 1000));
  EXPECT_EQ(engine->TicksForTesting(), 2);
  clock.Advance(1000);
  ASSERT_TRUE(Eventually([&] { return engine->TicksForTesting() == 3; }));
}

TEST_F(EngineTest, PausesEndOnTimeOrWhenTheEngineStops) {
  // It starts at -1 so that neither answer, 1 for a pause that ran its full time and 0 for one cut
  // short, can be mistaken for a thread that never reported.
  std::atomic<int> result{-1};
  std::thread t([&] { result = engine->pauseFor(120); });
  ASSERT_TRUE(clock.AwaitSleeper(clock.SteadyMs() + 120));
  clock.Advance(120);
  t.join();
  EXPECT_EQ(result.load(), 1);

  std::thread u([&] { result = engine->pauseFor(120); });
  ASSERT_TRUE(clock.AwaitSleeper(clock.SteadyMs() + 120));
  engine->Stop();  // the clock never moves: only stopping ends the pause
  u.join();
  EXPECT_EQ(result.load(), 0);
  // Once the engine has stopped, a new pause returns false at once, again without the clock
  // moving.
  EXPECT_FALSE(engine->pauseFor(1));
}

TEST_F(EngineTest, DestroyingAStartedEngineStopsItsThreads) {
  // Repeated because the threads may be at a different point each time the engine is destroyed.
  // The clock never moves, so the destructor itself has to end the cycle's first wait.
  for (int i = 0; i < 20; ++i) {
    auto e = std::make_unique<ScriptedEngine>(host, folder / "offline", "", clock);
    e->Start();
    // A live notice, not a write: freshen then returns without waiting, and its background pull
    // may still be running when the engine goes.
    e->MarkDirty(kSite);
    host.On("GET", Shop("/sync/pull"), FakeHost::Ok(R"({"success":true})"));
    e->freshen(Store(), kSite);
    e.reset();
  }
  // There is no value to check; the test passes by getting here without a crash or a hang.
  SUCCEED();
}

// Page calls, ticks, kicks, change notices and freshen pulls all at once.
TEST_F(EngineTest, ConcurrentUseFromManyThreads) {
  AddProducts({J(R"({"id":"p1","name":"Tea","quantity":10})"),
               J(R"({"id":"p2","name":"Teapot","quantity":3})")});
  SetReady();
  QueueSale("ref-0001", "p1", 2);
  host.On("GET", Shop("/sync/pull"), FakeHost::Ok(R"({"success":true})"));
  host.On("GET", Shop("/overview"), FakeHost::Ok(R"({"success":true})"));
  host.On("POST", Shop("/pos-codes"), FakeHost::Ok(R"({"success":true,"assigned":2})"));
  // The callback does nothing, but having one set makes status changes go through the notification
  // path as well.
  engine->SetOnStatus([](const SyncStatus&) {});
  engine->Start();

  std::atomic<bool> stop{false};
  std::vector<std::thread> side;
  side.emplace_back([&] {
    while (!stop) {
      // Time has to keep moving by itself here, since the other threads may be waiting on this
      // clock.
      clock.Advance(700);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  side.emplace_back([&] {
    while (!stop) {
      // Ticks made here can overlap those of the engine's own cycle, which was started above.
      engine->tick();
      engine->Kick();
    }
  });
  side.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2)
        engine->MarkDirtyWrite(kSite);
      else
        engine->MarkDirty(kSite);
      // The network is gone in rounds 0, 7, 14 and so on, so the host changes state while calls
      // are under way.
      host.SetUsable(i % 7 != 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<std::thread> calls;
  std::atomic<int> bad{0};
  for (int i = 0; i < 32; ++i) {
    calls.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        Answer a;
        // Adding i starts neighbouring threads on different routes, so that the four kinds of call
        // overlap instead of running in step.
        switch ((i + j) % 4) {
          case 0:
            a = engine->Handle("GET", Shop("/products?q=tea"), "", "en");
            break;
          case 1:
            a = engine->Handle("GET", Shop("/overview"), "", "en");
            break;
          case 2:
            a = engine->Handle("POST", Shop("/pos-codes"), "", "fa");
            break;
          default:
            a = engine->Handle("GET", Shop("/categories"), "", "ar");
            break;
        }
        // 503 is allowed because the host is unusable part of the time; anything else but 200
        // counts as bad.
        if (a.status != 200 && a.status != 503) ++bad;
        (void)engine->CurrentStatus().JSON();
      }
    });
  }
  // The callers are joined before stop is set, so the clock keeps moving as long as one of them
  // might be waiting on it.
  for (auto& t : calls) t.join();
  stop = true;
  for (auto& t : side) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// The same with the engine's own push, pull and warm-up and the register.
TEST_F(EngineTest, ConcurrentUseWithTheRealSynchronisation) {
  // Held by pointer so that the engine can be destroyed at a chosen moment, while the ticker still
  // moves the clock.
  auto owned = std::make_unique<Engine>(host, folder / "offline", "", clock);
  Engine& real = *owned;
  host.On(
      "GET", Shop("/sync/pull"),
      FakeHost::Ok(R"({"success":true,"cursor":7,"server_time":1750000000000,)"
                   R"("products":[{"id":"p1","name":"Tea","quantity":10}],"product_ids":["p1"],)"
                   R"("categories":[{"id":"c1"}],"has_shift":false})"));
  host.On("POST", Shop("/sync/push"), FakeHost::Ok(R"({"success":true,"results":[]})"));
  host.On("GET", Shop("/"), FakeHost::Ok(R"({"success":true})"));
  host.On("GET", "/api/", FakeHost::Ok(R"({"success":true})"));
  real.SetOnStatus([](const SyncStatus&) {});
  real.SetOnLocalChange([](const std::string&, const PullChange&) {});
  real.Start();

  // Two flags, because the threads end at different times: the notices use the engine and must be
  // gone before it is destroyed, while the ticker has to outlive it.
  std::atomic<bool> stop{false}, quiet{false};
  std::thread ticker([&] {
    for (int i = 0; !stop; ++i) {
      // Each third step jumps 20 s, so three steps cover 20000 + 700 + 700 = 21400 ms and the 30 s
      // timer comes round often.
      clock.Advance(i % 3 ? 700 : 20000);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread notices([&] {
    for (int i = 0; !quiet; ++i) {
      if (i % 2)
        real.MarkDirtyWrite(kSite);
      else
        real.MarkDirty(kSite);
      real.Kick();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<std::thread> calls;
  std::atomic<int> faults{0};
  for (int i = 0; i < 24; ++i) {
    calls.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        Answer a;
        switch ((i + j) % 5) {
          case 0:
            a = real.Handle("GET", Shop("/products?q=tea"), "", "en");
            break;
          case 1:
            a = real.Handle("GET", Shop("/categories"), "", "en");
            break;
          case 2:
            a = real.Handle("GET", Shop("/pos-shift"), "", "en");
            break;
          case 3:
            a = real.Handle("GET", Shop("/overview"), "", "en");
            break;
          default:
            // The threads write the same ten pages, 0 to 9, at the same time. Page 99 is never
            // stored, so the read that follows takes the path of a missing entry.
            real.CachePut(Shop("/orders?page=" + std::to_string(j)), "[]");
            a = real.CacheGet(Shop("/orders?page=99"), "en");
        }
        // Only a 500 counts as a fault; the test leaves open which other status a call gets while
        // data is still arriving.
        if (a.status == 500) ++faults;
        (void)real.CurrentStatus();
      }
    });
  }
  for (auto& t : calls) t.join();
  quiet = true;
  notices.join();
  // The warm-up paces itself on the clock: keep time moving until it is gone.
  owned.reset();
  stop = true;
  ticker.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace mv::testing
