// The offline engine: the one object through which the page bridge reaches
// the local database and the server.
//
// It answers panel calls (routing.cpp), keeps a response cache
// (response_cache.cpp), answers catalogue reads locally (catalog_answers.cpp)
// and runs a background cycle (engine.cpp) that pushes queued operations,
// pulls catalogue changes and warms the cache. The register operations, the
// push, the pull and the warm-up are parts of their own (register/, sync/),
// each given the engine only as its EngineContext. All of it may be used
// from many threads at once: the UI thread, one task per page call, the
// cycle and the engine's own short background tasks.
//
// Lock order: the push lock (Pusher), then the pull lock (Puller), are held
// across server requests and may be held while the engine's mu_ is taken
// through the context; mu_ is held only for in-memory work and never while
// calling the host, the store or a part. cycleMu_ and tasksMu_ are leaves:
// nothing else is taken under them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "offline/base/json.h"
#include "offline/base/mutex.h"
#include "offline/base/status.h"
#include "offline/base/texts.h"
#include "offline/engine/context.h"
#include "offline/engine/routing.h"
#include "offline/register/register.h"
#include "offline/store/store.h"
#include "offline/sync/pull.h"
#include "offline/sync/push.h"
#include "offline/sync/warm_up.h"

namespace mv {

class Engine : private EngineContext {
 public:
  using StatusFn = std::function<void(const SyncStatus&)>;
  using LocalChangeFn = std::function<void(const std::string& site, const PullChange&)>;

  // `host` must outlive the engine. Nothing runs until Start().
  Engine(Host& host, std::string dataDir, std::string backupDir, Clock& clock = SystemClock());
  // Stops the cycle and waits for the engine's background tasks.
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Told after every status change, on the changing thread, never under a
  // lock. Set before Start(); may be unset (empty).
  void SetOnStatus(StatusFn fn) MV_EXCLUDES(mu_);
  // Told when a pull changed local catalogue data.
  void SetOnLocalChange(LocalChangeFn fn) MV_EXCLUDES(mu_);

  // Starts the background cycle and returns at once. Later calls do nothing.
  void Start() MV_EXCLUDES(cycleMu_);
  // Stops the cycle and waits for every background task; idempotent. A
  // subclass that overrides a synchronisation hook calls it in its own
  // destructor, before its overrides go away.
  void Stop() MV_EXCLUDES(cycleMu_, tasksMu_);
  // Wakes the cycle early; any number of kicks between two ticks make one.
  void Kick() MV_EXCLUDES(cycleMu_);
  // After a local write: refresh the status, then Kick.
  void Changed() override;
  // Refreshes the status and wakes the cycle with no pause, where Kick waits
  // a second to gather a burst of writes into one push: for the network
  // coming back or another account signing in, after which what was queued
  // should go (and the account's database open) at once.
  void Wake() MV_EXCLUDES(cycleMu_);

  // A copy of the sync status.
  SyncStatus CurrentStatus() const MV_EXCLUDES(mu_);
  // The shop the panel currently shows; not validated.
  void SetSite(const std::string& site) MV_EXCLUDES(mu_);
  std::string Site() const MV_EXCLUDES(mu_);

  // The signed-in account's database, or nullptr when nobody is signed in or
  // it cannot be opened (the status notice then says "database: <error>").
  StorePtr store() override MV_EXCLUDES(mu_);
  // The signed-in account's database when it is open already, else nullptr.
  // Never opens, so never waits for one: for the UI thread's calls.
  StorePtr openedStore();

  // Change notices. An empty site is ignored.
  void MarkDirty(const std::string& site) MV_EXCLUDES(mu_);
  void MarkDirtyWrite(const std::string& site) override MV_EXCLUDES(mu_);

  // A full product list of the shop has been received.
  bool LocalReady(const StorePtr& st, const std::string& site);

  // Panel API call from the page: always an answer, never a fault.
  Answer Handle(std::string_view method, std::string_view path, std::string_view body,
                std::string_view lang);
  // One request to the server while the host is usable; nullopt when the host
  // is offline or the request failed or answered 5xx.
  std::optional<Answer> online(std::string_view method, std::string_view path,
                               std::string_view body) override;
  // online(), or 503 {"offline":true,"success":false}.
  Answer passThrough(std::string_view method, std::string_view path, std::string_view body);

  // Response cache. CachePut stores a read's answer (JSON, at most 6 MiB) and
  // ignores failures; CacheGet gives the stored answer or a local substitute,
  // else the offline answer; CacheGetExact only an entry under exactly the
  // url's key.
  void CachePut(std::string_view url, std::string_view body);
  Answer CacheGet(std::string_view url, std::string_view lang);
  std::optional<std::string> CacheGetExact(std::string_view url);
  // "online", "queue" or "direct" for a panel write; method in upper case.
  std::string WritePlan(std::string_view method, std::string_view url);

  // Catalogue answers (GET /products and /categories of a shop).
  Answer products(const StorePtr& st, const PanelReq& req, std::string_view path);
  Answer localProducts(const StorePtr& st, const PanelReq& req);
  Answer categories(const StorePtr& st, const std::string& site, std::string_view path);
  Arr localCats(const StorePtr& st, const std::string& site);

  // --- Synchronisation hooks: the engine's way to its parts -----------------
  // Tests override them to script a part; every caller (the cycle, the
  // register's immediate push, the pull after a push, freshen) goes through
  // them.
  // The push of one shop's due rows: Pusher::PushSite.
  PushResult PushSite(const StorePtr& st, const std::string& site,
                      const std::string& liveRef) override;
  // A panel write the page holds back, queued: Pusher::Enqueue.
  Answer Enqueue(std::string_view method, std::string_view path, std::string_view body,
                 const std::map<std::string, std::string>& headers, std::string_view ref,
                 std::string_view lang);

  // Ticks completed by the cycle.
  int64_t TicksForTesting() const { return ticks_.load(); }

 protected:
  // One pull of the shop: Puller::pullIf.
  bool pullIf(const StorePtr& st, const std::string& site, bool onlyIfDirty, bool quiet) override;
  bool pull(const StorePtr& st, const std::string& site) { return pullIf(st, site, false, false); }
  // Starts a warm-up in the background when one is due: WarmUp::warmIf.
  virtual void warmIf(const StorePtr& st, const std::string& site);

  // The parts, for tests that drive one directly.
  Pusher& pusher() { return pusher_; }
  Puller& puller() { return puller_; }
  WarmUp& warmUp() { return warmUp_; }

  // Apply `change` to the status under mu_, then tell OnStatus outside it.
  void setStatus(const std::function<void(SyncStatus&)>& change) override MV_EXCLUDES(mu_);
  void refreshStatus() override MV_EXCLUDES(mu_);
  void setAuthBad(const std::string& mobile, bool bad) override MV_EXCLUDES(mu_);
  bool isDirty(const std::string& site) const override MV_EXCLUDES(mu_);
  int64_t dirtyGen(const std::string& site) const override MV_EXCLUDES(mu_);
  void markClean(const std::string& site, int64_t gen) override MV_EXCLUDES(mu_);
  bool recentWrite(const std::string& site) const MV_EXCLUDES(mu_);
  // Brings the local catalogue up to date before it answers: waits at most
  // 6 s for a pull after a recent write, else starts at most one background
  // refresh and returns.
  void freshen(const StorePtr& st, const std::string& site);
  void tick();
  void safeTick();
  // Runs fn on a background thread that Stop() waits for; faults are dropped.
  // False (fn not run) once stopping, or when no thread can be started.
  bool spawn(std::function<void()> fn) override MV_EXCLUDES(tasksMu_);
  // Starts the thread of one counted task (spawn has counted it already).
  void startTask(std::function<void()> fn) MV_EXCLUDES(tasksMu_);
  // Wall-clock time, for what is stored or sent.
  int64_t now() { return clock_.NowMs(); }
  // Waits ms on the engine's steady clock; false (at once) when the engine is
  // stopping, so that a background task pacing itself can end early.
  bool pauseFor(int64_t ms) override MV_EXCLUDES(cycleMu_);

  // Constant after construction.
  Host& host_;
  const std::string dataDir_;
  const std::string backupDir_;
  Clock& clock_;

  std::atomic<bool> bgPull_{false};  // a background freshen pull is running

  mutable Mutex mu_;
  std::string site_ MV_GUARDED_BY(mu_);
  // mobile: the server refused that account's sign-in.
  std::map<std::string, bool> authBad_ MV_GUARDED_BY(mu_);
  SyncStatus status_ MV_GUARDED_BY(mu_);
  std::map<std::string, int64_t> dirtyGen_ MV_GUARDED_BY(mu_);  // change notices per shop
  std::map<std::string, int64_t> cleanGen_ MV_GUARDED_BY(mu_);  // dirtyGen covered by a pull
  std::map<std::string, int64_t> writeAt_ MV_GUARDED_BY(mu_);   // last write notice, steady ms
  StatusFn onStatus_ MV_GUARDED_BY(mu_);
  LocalChangeFn onLocalChange_ MV_GUARDED_BY(mu_);

 private:
  Host& host() override { return host_; }
  Clock& clock() override { return clock_; }
  void localChange(const std::string& site, const PullChange& change) override MV_EXCLUDES(mu_);
  // The database of that account; nullptr for an empty mobile or on error.
  StorePtr storeFor(const std::string& mobile) MV_EXCLUDES(mu_);
  void cycle() MV_EXCLUDES(cycleMu_);
  // Waits until the deadline or, when wakeOnKick, a kick; false when stopping.
  // Sets *kicked when a kick ended the wait (and takes it).
  bool cycleWait(Deadline deadline, bool wakeOnKick, bool* kicked) MV_EXCLUDES(cycleMu_);

  // The parts; each holds this engine as its EngineContext only.
  Register register_{*this};
  Pusher pusher_{*this};
  Puller puller_{*this};
  WarmUp warmUp_{*this};

  Mutex cycleMu_;
  CondVar cycleCv_;
  bool kicked_ MV_GUARDED_BY(cycleMu_) = false;  // the one-slot kick signal
  bool kickNow_ MV_GUARDED_BY(cycleMu_) = false;  // the kick skips the gathering pause
  bool stopping_ MV_GUARDED_BY(cycleMu_) = false;
  bool started_ MV_GUARDED_BY(cycleMu_) = false;
  std::thread cycleThread_;  // written by Start, joined by Stop (both under cycleMu_ order)
  std::atomic<int64_t> ticks_{0};

  Mutex tasksMu_;
  CondVar tasksCv_;
  int tasks_ MV_GUARDED_BY(tasksMu_) = 0;  // running background tasks
  bool tasksClosed_ MV_GUARDED_BY(tasksMu_) = false;
};

// An engine for the relay host and the offline folder; call Start() after
// setting the callbacks.
std::unique_ptr<Engine> NewEngine(Host& host, std::string dataDir, std::string backupDir);

}  // namespace mv
