// Test doubles for the engine: a Host that answers like the service from a
// script of replies, and a Clock that tests move by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "offline/engine/engine.h"

namespace mv::testing {

// A Host whose answers are scripted per method and path prefix, and which
// records every request it receives.
class FakeHost : public Host {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool error = false;  // the call fails without an answer
    bool hang = false;   // the call blocks until ReleaseHangs(), then fails
    bool raise = false;  // the call throws (a broken host)
  };
  struct Request {
    std::string method, path, body;
    std::chrono::milliseconds timeout{0};
  };

  FakeHost();
  ~FakeHost() override;

  void SetUsable(bool usable) { usable_.store(usable); }
  void SetMobile(const std::string& mobile);
  void SetName(const std::string& name);

  // Requests whose method equals `method` (empty: any) and whose path with
  // query begins with `prefix` get `reply`; the rule added last wins. Without
  // a rule the answer is 404 {"success":false}.
  void On(const std::string& method, const std::string& prefix, Reply reply);
  static Reply Ok(const std::string& body) { return Reply{200, body}; }
  static Reply Code(int status, const std::string& body) { return Reply{status, body}; }
  static Reply Fail() { return Reply{0, "", true}; }
  static Reply Hang() { return Reply{0, "", false, true}; }
  static Reply Throw() { return Reply{0, "", false, false, true}; }

  // Every request so far, in order; and how many match method and prefix.
  std::vector<Request> Requests() const;
  int Count(const std::string& method, const std::string& prefix) const;

  // Makes hanging calls (present and future) fail at once.
  void ReleaseHangs();
  // Waits (real time, bounded) until n calls are hanging.
  bool AwaitHanging(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  bool Usable() override { return usable_.load(); }
  std::string Mobile() override;
  std::string Name() override;
  Result<Answer> Call(std::string_view method, std::string_view path, std::string_view body,
                      std::chrono::milliseconds timeout) override;

 private:
  struct Rule {
    std::string method, prefix;
    Reply reply;
  };
  std::atomic<bool> usable_{true};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string mobile_, name_;
  std::vector<Rule> rules_;
  std::vector<Request> requests_;
  int hanging_ = 0;
  bool released_ = false;
};

// A Clock that stands still until Advance(). Waits on it poll every
// millisecond of real time, so a wait ends soon after its deadline is passed.
// Its steady reading starts equal to the wall reading and moves with it,
// until StepWall sets the wall clock alone.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t startMs = 1750000000000) : steady_(startMs) {}
  int64_t NowMs() override { return steady_.load() + wallStep_.load(); }
  int64_t SteadyMs() override { return steady_.load(); }
  void WaitUntil(CondVar& cv, Mutex& mu, Deadline deadline) override MV_REQUIRES(mu);
  // Time passes: both readings move on.
  void Advance(int64_t ms) { steady_.fetch_add(ms); }
  // The wall clock is set (back when ms < 0), as a time correction would.
  void StepWall(int64_t ms) { wallStep_.fetch_add(ms); }
  // Waits (real time, bounded) until some thread waits on this clock for
  // exactly the steady time `deadlineMs`.
  bool AwaitSleeper(int64_t deadlineMs, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether some thread is waiting for that deadline right now (roughly).
  bool HasSleeper(int64_t deadlineMs);

 private:
  std::atomic<int64_t> steady_;
  std::atomic<int64_t> wallStep_{0};
  std::mutex mu_;
  std::multiset<int64_t> sleepers_;
};

// Polls `cond` (real time, bounded); true once it holds.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace mv::testing
