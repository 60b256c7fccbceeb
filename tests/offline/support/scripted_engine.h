// An Engine whose push, pull and warm-up are scripted by the test, with the
// engine's internals opened up for checking.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "offline/engine/engine.h"

namespace mv::testing {

class ScriptedEngine : public Engine {
 public:
  using Engine::Engine;
  ~ScriptedEngine() override { Stop(); }

  // Set before Start(). Without them a push succeeds and does nothing, and a
  // pull asks the host for the shop's sync/pull (60 s) and, when that reached
  // the server, marks the shop clean up to the notices seen before it.
  std::function<PushResult(const std::string& site)> onPush;
  std::function<bool(const std::string& site, bool onlyIfDirty, bool quiet)> onPull;

  // Set before use. Run by a status refresh between its reading and its
  // storing, and by every status change between its storing and its telling;
  // either may block its thread to order it against another thread.
  using Engine::StatusReading;
  std::function<void(const StatusReading&)> afterStatusRead;
  std::function<void(const SyncStatus&)> beforeStatusTold;

  std::atomic<int> pushes{0}, pulls{0}, warms{0};
  std::vector<std::string> PushedSites() {
    std::lock_guard<std::mutex> l(seenMu_);
    return pushed_;
  }

  PushResult PushSite(const StorePtr&, const std::string& site, const std::string&) override {
    ++pushes;
    {
      std::lock_guard<std::mutex> l(seenMu_);
      pushed_.push_back(site);
    }
    return onPush ? onPush(site) : PushResult{};
  }

  // The server refused that account's sign-in.
  void SetAuthBad(const std::string& mobile) {
    MutexLock l(mu_);
    authBad_[mobile] = true;
  }

  using Engine::freshen;
  using Engine::isDirty;
  using Engine::pauseFor;
  using Engine::recentWrite;
  using Engine::refreshStatus;
  using Engine::setStatus;
  using Engine::tick;

 protected:
  bool pullIf(const StorePtr&, const std::string& site, bool onlyIfDirty, bool quiet) override {
    ++pulls;
    if (onPull) return onPull(site, onlyIfDirty, quiet);
    MutexLock hold(pullMu_);
    if (onlyIfDirty && !isDirty(site)) return true;
    const int64_t gen = dirtyGen(site);
    Result<Answer> r =
        host_.Call("GET", "/api/store/" + site + "/sync/pull", "", std::chrono::seconds(60));
    if (!reached(r)) return false;
    markClean(site, gen);
    return true;
  }
  void warmIf(const StorePtr&, const std::string&) override { ++warms; }
  StatusReading readStatus() override {
    StatusReading r = Engine::readStatus();
    if (afterStatusRead) afterStatusRead(r);
    return r;
  }
  void tellStatus(const SyncStatus& s, int64_t seq, const StatusFn& cb) override {
    if (beforeStatusTold) beforeStatusTold(s);
    Engine::tellStatus(s, seq, cb);
  }

 private:
  Mutex pullMu_;  // one scripted pull at a time, as the real pull lock keeps them
  std::mutex seenMu_;
  std::vector<std::string> pushed_;
};

}  // namespace mv::testing
