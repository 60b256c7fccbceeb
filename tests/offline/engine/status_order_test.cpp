// The sync status across threads: what the page was told last, and what is
// stored, is never older than the newest status, however a refresh that read
// the database or a change that stored the status is delayed behind another.
//
// One thread is paused at the point in question through the scripted
// engine's hooks while the test thread makes the newer status; the pause is
// a promise, so the order is the same on every run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "offline/support/engine_fixture.h"

namespace mv::testing {
namespace {

const std::vector<std::string> kRefs = {"ref-0001", "ref-0002", "ref-0003"};

class StatusOrderTest : public EngineFixture {
 protected:
  StatusOrderTest() {
    engine->SetOnStatus([this](const SyncStatus& s) {
      std::lock_guard<std::mutex> l(toldMu_);
      told_.push_back(s);
    });
  }
  SyncStatus LastTold() {
    std::lock_guard<std::mutex> l(toldMu_);
    EXPECT_FALSE(told_.empty());
    return told_.empty() ? SyncStatus() : told_.back();
  }
  // What a push does to the queued sales: done, then a refresh.
  void PushAll() {
    StorePtr st = Store();
    for (const std::string& ref : kRefs) st->MarkDone(ref, "srv-" + ref, clock.NowMs());
    ASSERT_EQ(st->PendingCount(), 0);
    engine->refreshStatus();
  }

  // Runs `first` on another thread until the hook installed by `pauseAt`
  // holds it, runs `second` here, then lets `first` finish.
  void Interleave(const std::function<void(std::function<void()> pause)>& pauseAt,
                  const std::function<void()>& first, const std::function<void()>& second) {
    std::promise<void> reached, go;
    std::shared_future<void> goF = go.get_future().share();
    std::atomic<bool> armed{true};
    pauseAt([&] {
      if (!armed.exchange(false)) return;  // only the first thread pauses
      reached.set_value();
      goF.wait();
    });
    std::thread t(first);
    reached.get_future().wait();
    second();
    go.set_value();
    t.join();
    engine->afterStatusRead = nullptr;
    engine->beforeStatusTold = nullptr;
  }

  std::mutex toldMu_;
  std::vector<SyncStatus> told_;
};

// The cycle's refresh reads "3 waiting", then a push marks them done and its
// own refresh stores 0: the cycle's older reading must not land on top.
TEST_F(StatusOrderTest, OlderReadingDoesNotReplaceANewerOne) {
  for (const std::string& ref : kRefs) QueueSale(ref, "p1", 1);
  int64_t pausedRead = -1;
  Interleave(
      [&](std::function<void()> pause) {
        engine->afterStatusRead = [&, pause](const ScriptedEngine::StatusReading& r) {
          if (pausedRead < 0) pausedRead = r.pending;
          pause();
        };
      },
      [&] { engine->refreshStatus(); }, [&] { PushAll(); });
  EXPECT_EQ(pausedRead, 3);
  EXPECT_EQ(engine->CurrentStatus().Pending, 0);
  EXPECT_EQ(LastTold().Pending, 0);
}

// A status stored first but told last would leave the page showing it: each
// thread below stores its status, and the first is held before telling it.
TEST_F(StatusOrderTest, StatusesReachThePageInTheOrderStored) {
  struct Case {
    const char* name;
    std::function<void()> setUp, first, second;
    std::function<void(const SyncStatus&)> expectNewest;
  };
  const Case cases[] = {
      {"refresh then push's refresh",
       [&] {
         for (const std::string& ref : kRefs) QueueSale(ref, "p1", 1);
       },
       [&] { engine->refreshStatus(); }, [&] { PushAll(); },
       [](const SyncStatus& s) { EXPECT_EQ(s.Pending, 0); }},
      {"syncing set then cleared", [] {},
       [&] { engine->setStatus([](SyncStatus& s) { s.Syncing = true; }); },
       [&] { engine->setStatus([](SyncStatus& s) { s.Syncing = false; }); },
       [](const SyncStatus& s) { EXPECT_FALSE(s.Syncing); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    Interleave(
        [&](std::function<void()> pause) {
          engine->beforeStatusTold = [pause](const SyncStatus&) { pause(); };
        },
        c.first, c.second);
    c.expectNewest(engine->CurrentStatus());
    c.expectNewest(LastTold());
  }
}

}  // namespace
}  // namespace mv::testing
