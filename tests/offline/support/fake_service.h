// Test doubles for the synchronisation tests: a service that answers through
// rules or a handler and records every request with its headers, a clock
// that can jump to the deadline of every wait, and an engine with its
// synchronisation internals opened up.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "offline/engine/engine.h"
#include "offline/store/store_fixture.h"

namespace mv::testing {

// A Host and HeaderCaller whose answers come from a handler, else from
// rules, else 404 {"success":false}.
class FakeService : public Host, public HeaderCaller {
 public:
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;
    bool viaCallH = false;
    std::chrono::milliseconds timeout{0};
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool error = false;  // the call fails without an answer
  };
  using Handler = std::function<Reply(const Request&)>;

  static Reply Ok(std::string body) { return Reply{200, std::move(body)}; }
  static Reply Code(int status, std::string body = "{}") { return Reply{status, std::move(body)}; }
  static Reply Fail() { return Reply{0, "", true}; }

  void SetUsable(bool usable) { usable_.store(usable); }
  void SetMobile(const std::string& mobile);
  void SetName(const std::string& name);
  // Answers every request (rules are not consulted while one is set).
  void SetHandler(Handler h);
  // Requests with that method (empty: any) whose path with query begins with
  // prefix get reply, `times` times (-1: always); the newest rule wins.
  void On(const std::string& method, const std::string& prefix, Reply reply, int times = -1);

  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& method, const std::string& prefix) const;
  int Count(const std::string& method, const std::string& prefix) const;
  void ClearRequests();

  bool Usable() override { return usable_.load(); }
  std::string Mobile() override;
  std::string Name() override;
  Result<Answer> Call(std::string_view method, std::string_view path, std::string_view body,
                      std::chrono::milliseconds timeout) override;
  Result<Answer> CallH(std::string_view method, std::string_view path, std::string_view body,
                       const std::map<std::string, std::string>& headers,
                       std::chrono::milliseconds timeout) override;

 private:
  struct Rule {
    std::string method, prefix;
    Reply reply;
    int times;
  };
  Result<Answer> answer(Request req);

  std::atomic<bool> usable_{true};
  mutable std::mutex mu_;
  std::string mobile_, name_;
  Handler handler_;
  std::vector<Rule> rules_;
  std::vector<Request> requests_;
};

// A host that only has Call: what a relay without header support looks like.
class PlainHost : public Host {
 public:
  explicit PlainHost(FakeService& s) : s_(s) {}
  bool Usable() override { return s_.Usable(); }
  std::string Mobile() override { return s_.Mobile(); }
  std::string Name() override { return s_.Name(); }
  Result<Answer> Call(std::string_view method, std::string_view path, std::string_view body,
                      std::chrono::milliseconds timeout) override {
    return s_.Call(method, path, body, timeout);
  }

 private:
  FakeService& s_;
};

// A clock moved by hand. With autoAdvance every wait jumps the clock to its
// deadline at once (for code paced by waits, like the warm-up); without it a
// wait polls every millisecond of real time until the clock is moved. The
// wall reading moves with the steady one, until StepWall sets it alone.
class StepClock : public Clock {
 public:
  explicit StepClock(int64_t startMs = 1760000000000) : steady_(startMs) {}
  int64_t NowMs() override { return steady_.load() + wallStep_.load(); }
  int64_t SteadyMs() override { return steady_.load(); }
  void WaitUntil(CondVar& cv, Mutex& mu, Deadline deadline) override MV_REQUIRES(mu);
  void Advance(int64_t ms) { steady_.fetch_add(ms); }
  void StepWall(int64_t ms) { wallStep_.fetch_add(ms); }
  std::atomic<bool> autoAdvance{true};

 private:
  std::atomic<int64_t> steady_;
  std::atomic<int64_t> wallStep_{0};
};

// An engine with its synchronisation internals reachable from tests.
class SyncEngine : public Engine {
 public:
  using Engine::Engine;
  ~SyncEngine() override { Stop(); }

  using Engine::freshen;
  using Engine::isDirty;
  using Engine::pull;
  using Engine::refreshStatus;
  using Engine::tick;

  // The parts, driven directly.
  using PullOutcome = Puller::PullOutcome;
  using Replay = Pusher::Replay;
  PullOutcome pullOnce(const StorePtr& st, const std::string& site, bool force) {
    return puller().pullOnce(st, site, force);
  }
  Replay pushHTTP(const StorePtr& st, const OutboxRow& row) { return pusher().pushHTTP(st, row); }
  bool Warm(const StorePtr& st, const std::string& site) { return warmUp().Warm(st, site); }

  // Pulls that have ended (any caller, background ones included).
  std::atomic<int> pullsEnded{0};
  // When false, warm-ups never start.
  std::atomic<bool> warmups{true};
  // Waits (real time, bounded) until n pulls have ended.
  bool AwaitPulls(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits (real time, bounded) until no warm-up is running.
  bool AwaitWarmEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));

  int64_t DirtyGen(const std::string& site) {
    MutexLock l(mu_);
    return dirtyGen_[site];
  }
  bool AuthBad(const std::string& mobile) {
    MutexLock l(mu_);
    return authBad_.count(mobile) > 0 && authBad_[mobile];
  }

  bool pullIf(const StorePtr& st, const std::string& site, bool onlyIfDirty, bool quiet) override {
    bool ok = Engine::pullIf(st, site, onlyIfDirty, quiet);
    ++pullsEnded;
    return ok;
  }
  void warmIf(const StorePtr& st, const std::string& site) override {
    if (warmups.load()) Engine::warmIf(st, site);
  }
};

// Polls cond (real time, bounded); true once it holds.
bool AwaitTrue(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// A real store in a temporary folder, the fake service and the clock.
class SyncFixture : public ::testing::Test {
 protected:
  static constexpr const char* kShop = "0123456789abcdef01234567";
  static constexpr const char* kShop2 = "fedcba9876543210fedcba98";
  static constexpr const char* kPhone = "09120000002";

  SyncFixture();
  ~SyncFixture() override;

  StorePtr St();
  // A pending register row (kind sale unless given) queued now.
  OutboxRow Queue(const std::string& ref, const std::string& kind = "sale",
                  const std::string& site = kShop, const std::string& data = R"({"n":1})");
  // A pending http row for that write.
  OutboxRow QueueHTTP(const std::string& ref, const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& site = kShop);
  OutboxRow Row(const std::string& ref);
  static Obj J(std::string_view text);
  static std::string Shop(const std::string& rest, const std::string& site = kShop) {
    return "/api/store/" + site + rest;
  }
  // A push answer with one result per (ref, status) pair.
  static std::string PushAnswer(const std::vector<std::pair<std::string, std::string>>& results,
                                const std::string& extra = "");

  TempFolder folder;
  FakeService svc;
  StepClock clock;
  std::unique_ptr<SyncEngine> engine;
};

}  // namespace mv::testing
