// The offline engine: the one object through which the page bridge reaches
// the local database and the server.
//
// It answers panel calls (routing.cpp), keeps a response cache
// (response_cache.cpp), answers catalogue reads locally (catalog_answers.cpp)
// and runs a background cycle that pushes queued operations, pulls catalogue
// changes and warms the cache (engine.cpp). All of it may be used from many
// threads at once: the UI thread, one task per page call, the cycle and the
// engine's own short background tasks.
//
// Lock order: pushMu_ and pullMu_ are held across server requests and may be
// held while taking mu_; mu_ is held only for in-memory work and never while
// calling the host or the store.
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
#include "offline/engine/routing.h"
#include "offline/base/status.h"
#include "offline/store/store.h"
#include "offline/base/texts.h"

namespace mv {

// How the engine reaches the service (the page's relay in the app, a fake in
// tests). Implementations must be safe to call from several threads.
class Host {
 public:
  virtual ~Host() = default;
  // True when server requests can be made now; false means offline.
  virtual bool Usable() = 0;
  // The signed-in account's mobile number; empty when nobody is signed in.
  virtual std::string Mobile() = 0;
  // The signed-in user's display name.
  virtual std::string Name() = 0;
  // One request to the service origin with the page's sign-in. `path` is
  // absolute with its query; an empty body means none. An error, or status 0,
  // means no answer.
  virtual Result<Answer> Call(std::string_view method, std::string_view path, std::string_view body,
                              std::chrono::milliseconds timeout) = 0;
};

// Optionally implemented by a Host as well: a request with extra headers.
// Only the replay of queued panel writes needs it.
class HeaderCaller {
 public:
  virtual ~HeaderCaller() = default;
  virtual Result<Answer> CallH(std::string_view method, std::string_view path,
                               std::string_view body,
                               const std::map<std::string, std::string>& headers,
                               std::chrono::milliseconds timeout) = 0;
};

// False when a request did not reach the server: an error, status 0, 502,
// 503, 504 or 520-530. Such a failure must never change local data.
bool reached(int status, const Status& err);
bool reached(const Result<Answer>& r);

// The sync status shown by the page. (Named SyncStatus here because Status is
// already the error type of status.h.)
struct SyncStatus {
  std::string Mobile;       // account at the last refresh; empty: nobody signed in
  int64_t Pending = 0;      // outbox rows `pending`, all shops
  int64_t Conflicts = 0;    // outbox rows `conflict`, all shops
  bool Syncing = false;     // a push, replay or pull request is in flight
  bool Offline = false;     // the host was not usable at the last refresh
  bool AuthNeeded = false;  // the server refused the current account's sign-in
  int64_t LastOkAt = 0;     // last successful push batch, replayed write or pull, ms
  int64_t Products = 0;     // products of the current shop in the local catalogue
  std::string Notice;       // last problem notice; never cleared
  bool Warming = false;     // a warm-up is running
  int64_t WarmAt = 0;       // end of the last complete warm-up, ms

  // The page's JSON form: keys in the order above (not sorted), `notice` left
  // out when empty.
  std::string JSON() const;
  bool operator==(const SyncStatus&) const = default;
};

// What one pull changed in the local catalogue.
struct PullChange {
  int64_t Products = 0;  // products added or whose stored JSON changed
  int64_t Deleted = 0;   // products removed
  bool Cats = false;     // the category list was replaced

  bool Any() const { return Products > 0 || Deleted > 0 || Cats; }
  // {"products":..,"deleted":..,"cats":..} in this order.
  std::string JSON() const;
};

// The outcome of pushing one shop's outbox.
struct PushResult {
  bool ok = true;           // false only when a request did not reach the server
  // The server's answer element for the live row, once one came, however
  // the push ended after it.
  std::optional<Obj> live;
};

// A store as the engine holds it: background tasks keep their own reference.
using StorePtr = std::shared_ptr<Store>;

// A point on a steady clock: for deadlines and waits only, never stored or
// sent (it means nothing outside this process). Setting the wall clock back
// or forward does not move it.
struct Deadline {
  int64_t steadyMs = 0;
};

// Time as the engine sees it. Every "now" and every wait of the engine goes
// through one, so tests can drive time instead of sleeping. Two readings:
// the wall clock for times that are stored or sent, and a steady one for how
// long something may take, so that a clock corrected at boot neither
// stretches nor cuts a wait.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock: milliseconds since 1970-01-01 UTC.
  virtual int64_t NowMs() = 0;
  // Steady clock: milliseconds from an arbitrary start; never goes back.
  virtual int64_t SteadyMs() = 0;
  // Waits on cv, mu held, until signalled or until SteadyMs() reaches the
  // deadline. May return early; callers re-check their condition and Passed.
  virtual void WaitUntil(CondVar& cv, Mutex& mu, Deadline deadline) MV_REQUIRES(mu) = 0;

  // `ms` from now on the steady clock.
  Deadline After(int64_t ms) { return Deadline{SteadyMs() + ms}; }
  bool Passed(Deadline d) { return SteadyMs() >= d.steadyMs; }
};

// The system's clock.
Clock& SystemClock();

class Engine {
 public:
  using StatusFn = std::function<void(const SyncStatus&)>;
  using LocalChangeFn = std::function<void(const std::string& site, const PullChange&)>;

  // `host` must outlive the engine. Nothing runs until Start().
  Engine(Host& host, std::string dataDir, std::string backupDir, Clock& clock = SystemClock());
  // Stops the cycle and waits for the engine's background tasks.
  virtual ~Engine();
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
  void Changed();

  // A copy of the sync status.
  SyncStatus CurrentStatus() const MV_EXCLUDES(mu_);
  // The shop the panel currently shows; not validated.
  void SetSite(const std::string& site) MV_EXCLUDES(mu_);
  std::string Site() const MV_EXCLUDES(mu_);

  // The signed-in account's database, or nullptr when nobody is signed in or
  // it cannot be opened (the status notice then says "database: <error>").
  StorePtr store() MV_EXCLUDES(mu_);
  // The signed-in account's database when it is open already, else nullptr.
  // Never opens, so never waits for one: for the UI thread's calls.
  StorePtr openedStore();

  // Change notices. An empty site is ignored.
  void MarkDirty(const std::string& site) MV_EXCLUDES(mu_);
  void MarkDirtyWrite(const std::string& site) MV_EXCLUDES(mu_);

  // A full product list of the shop has been received.
  bool LocalReady(const StorePtr& st, const std::string& site);

  // Panel API call from the page: always an answer, never a fault.
  Answer Handle(std::string_view method, std::string_view path, std::string_view body,
                std::string_view lang);
  // One request to the server while the host is usable; nullopt when the host
  // is offline or the request failed or answered 5xx.
  std::optional<Answer> online(std::string_view method, std::string_view path,
                               std::string_view body);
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

  // --- Synchronisation, in push.cpp, pull.cpp and warm_up.cpp ---------------
  // Push of one shop's due outbox rows, under pushMu_.
  virtual PushResult PushSite(const StorePtr& st, const std::string& site,
                              const std::string& liveRef);
  // Queues a panel write the page holds back: 200 queued (with the page's key
  // as client_ref when it is valid), 503 for a write that is never queued or
  // with no database, 500 when the row could not be stored.
  Answer Enqueue(std::string_view method, std::string_view path, std::string_view body,
                 const std::map<std::string, std::string>& headers, std::string_view ref,
                 std::string_view lang);

  // --- Register operations, in register.cpp ---------------------------------
  // One register write of `kind` (sale, cash, cash_undo, shift_open,
  // shift_close): checked against the ledger, queued, pushed at once when the
  // host is usable; the server's answer for it, else localAnswer. 400 for a
  // body that is not an object or a sale without lines, 409 need_shift, 500
  // when the row could not be stored.
  Answer op(const StorePtr& st, const std::string& site, std::string_view kind,
            std::string_view body, const Texts& t);
  // What op does once the row is stored: the immediate push and its answer,
  // which follows the row's state after it: the server's answer or the local
  // one while pending or done, a 409 refusal once conflict or dropped. May
  // throw; op then answers the row locally.
  Answer afterQueued(const StorePtr& st, const std::string& site, std::string_view kind,
                     const OutboxRow& row, std::optional<uint64_t> before, const Texts& t);
  // The offline answer for a queued row, from the ledger that now holds it.
  Answer localAnswer(const StorePtr& st, const std::string& site, std::string_view kind,
                     const OutboxRow& row, const Texts& t);
  // GET /pos-shift: keeps the server's shift, answers the local view of it.
  Answer shift(const StorePtr& st, const std::string& site, std::string_view path);
  // GET /pos-shift/report for `id` ("current", a server id or a local one).
  Answer report(const StorePtr& st, const std::string& site, std::string_view id,
                std::string_view path, const Texts& t);
  // GET /pos-shift/history; the first page is kept for offline use.
  Answer history(const StorePtr& st, const std::string& site, std::string_view path, bool firstPage,
                 const Texts& t);
  // --- end of register operations --------------------------------------------

  // Ticks completed by the cycle.
  int64_t TicksForTesting() const { return ticks_.load(); }

 protected:
  // --- Synchronisation hooks (pull and warm-up) ------------------------------
  // One pull of the shop under pullMu_; false only when the server was not
  // reached. onlyIfDirty: nothing unless the shop is dirty; quiet: no
  // OnLocalChange.
  virtual bool pullIf(const StorePtr& st, const std::string& site, bool onlyIfDirty, bool quiet);
  bool pull(const StorePtr& st, const std::string& site) { return pullIf(st, site, false, false); }
  // Starts a warm-up in the background when one is due and none is running.
  virtual void warmIf(const StorePtr& st, const std::string& site);
  // One warm-up run of the shop's panel reads; true when it went through the
  // whole list.
  bool Warm(const StorePtr& st, const std::string& site);

  // The replay of one queued panel write. ok is false only when the server
  // was not reached; stop when it refused the sign-in; retry when the row
  // was given a later try.
  struct Replay {
    bool ok = true;
    bool stop = false;
    bool retry = false;
  };
  Replay pushHTTP(const StorePtr& st, const OutboxRow& row);
  // CallH of the host when it is a HeaderCaller, else Call without headers.
  Result<Answer> callH(std::string_view method, std::string_view path, std::string_view body,
                       const std::map<std::string, std::string>& headers,
                       std::chrono::milliseconds timeout);
  // One pull request and its application. ok is false only when the server
  // was not reached; full tells which kind of pull was made.
  struct PullOutcome {
    bool ok = true;
    PullChange change;
    bool full = false;
  };
  PullOutcome pullOnce(const StorePtr& st, const std::string& site, bool force);

  // Apply `change` to the status under mu_, then tell OnStatus outside it.
  void setStatus(const std::function<void(SyncStatus&)>& change) MV_EXCLUDES(mu_);
  void refreshStatus() MV_EXCLUDES(mu_);
  bool isDirty(const std::string& site) const MV_EXCLUDES(mu_);
  bool recentWrite(const std::string& site) const MV_EXCLUDES(mu_);
  // Brings the local catalogue up to date before it answers: waits at most
  // 6 s for a pull after a recent write, else starts at most one background
  // refresh and returns.
  void freshen(const StorePtr& st, const std::string& site);
  void tick();
  void safeTick();
  // Runs fn on a background thread that Stop() waits for; faults are dropped.
  // False (fn not run) once stopping, or when no thread can be started.
  bool spawn(std::function<void()> fn) MV_EXCLUDES(tasksMu_);
  // Starts the thread of one counted task (spawn has counted it already).
  void startTask(std::function<void()> fn) MV_EXCLUDES(tasksMu_);
  // Wall-clock time, for what is stored or sent.
  int64_t now() { return clock_.NowMs(); }
  // Waits ms on the engine's steady clock; false (at once) when the engine is
  // stopping, so that a background task pacing itself can end early.
  bool pauseFor(int64_t ms) MV_EXCLUDES(cycleMu_);

  // Constant after construction.
  Host& host_;
  const std::string dataDir_;
  const std::string backupDir_;
  Clock& clock_;

  Mutex pushMu_;                             // held for the whole of one PushSite
  Mutex pullMu_ MV_ACQUIRED_AFTER(pushMu_);  // held for the whole of one pullIf
  std::atomic<bool> warming_{false};         // a warm-up is running
  std::atomic<bool> bgPull_{false};          // a background freshen pull is running

  mutable Mutex mu_ MV_ACQUIRED_AFTER(pullMu_);
  std::string site_ MV_GUARDED_BY(mu_);
  // "<mobile>|<site>": a full pull succeeded since the process started.
  std::map<std::string, bool> fullThisRun_ MV_GUARDED_BY(mu_);
  // mobile: the server refused that account's sign-in.
  std::map<std::string, bool> authBad_ MV_GUARDED_BY(mu_);
  SyncStatus status_ MV_GUARDED_BY(mu_);
  std::map<std::string, int64_t> dirtyGen_ MV_GUARDED_BY(mu_);  // change notices per shop
  std::map<std::string, int64_t> cleanGen_ MV_GUARDED_BY(mu_);  // dirtyGen covered by a pull
  std::map<std::string, int64_t> writeAt_ MV_GUARDED_BY(mu_);   // last write notice, steady ms
  StatusFn onStatus_ MV_GUARDED_BY(mu_);
  LocalChangeFn onLocalChange_ MV_GUARDED_BY(mu_);

 private:
  // The database of that account; nullptr for an empty mobile or on error.
  StorePtr storeFor(const std::string& mobile) MV_EXCLUDES(mu_);
  void cycle() MV_EXCLUDES(cycleMu_);
  // Waits until the deadline or, when wakeOnKick, a kick; false when stopping.
  // Sets *kicked when a kick ended the wait (and takes it).
  bool cycleWait(Deadline deadline, bool wakeOnKick, bool* kicked) MV_EXCLUDES(cycleMu_);

  Mutex cycleMu_;
  CondVar cycleCv_;
  bool kicked_ MV_GUARDED_BY(cycleMu_) = false;  // the one-slot kick signal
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
