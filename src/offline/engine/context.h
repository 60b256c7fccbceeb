// What the engine's parts (the register operations, the push, the pull and
// the warm-up) are given: the service, the clock, the sync status, the
// account's database, counted background tasks and the per-shop change
// notices. The engine implements EngineContext; a part holds only this, so it
// never reaches the engine's fields or locks.
//
// Every method may be called from any thread. The engine never calls into a
// part while it holds one of its own locks, and takes its locks inside these
// methods only for in-memory work, so a part may call them while holding its
// own lock (the push lock, the pull lock). Lock order: a part's lock, then
// the engine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "offline/base/json.h"
#include "offline/base/mutex.h"
#include "offline/base/status.h"
#include "offline/store/store.h"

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
  std::string Notice;       // last problem notice; only a database one is cleared, once it opens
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

class EngineContext {
 public:
  virtual ~EngineContext() = default;

  // The service; must outlive the engine.
  virtual Host& host() = 0;
  // Every "now" and every wait.
  virtual Clock& clock() = 0;
  // The signed-in account's database, or nullptr.
  virtual StorePtr store() = 0;

  // Applies `change` to the sync status and tells the page.
  virtual void setStatus(const std::function<void(SyncStatus&)>& change) = 0;
  // Reads the counts of the status from the database again and tells the page.
  virtual void refreshStatus() = 0;
  // After a local write: refresh the status and wake the cycle.
  virtual void Changed() = 0;
  // The server refused (bad) or accepted that account's sign-in.
  virtual void setAuthBad(const std::string& mobile, bool bad) = 0;
  // A pull changed the shop's local catalogue: tells the page (OnLocalChange).
  virtual void localChange(const std::string& site, const PullChange& change) = 0;

  // Runs fn on a counted background thread that stopping the engine waits
  // for; false (fn not run) once stopping or without a thread.
  virtual bool spawn(std::function<void()> fn) = 0;
  // Waits ms on the steady clock; false at once when the engine is stopping.
  virtual bool pauseFor(int64_t ms) = 0;

  // Change notices of a shop: a count that every notice raises, and the count
  // a pull has covered. A shop is dirty while the first is above the second.
  virtual void MarkDirtyWrite(const std::string& site) = 0;
  virtual bool isDirty(const std::string& site) const = 0;
  virtual int64_t dirtyGen(const std::string& site) const = 0;
  // Notices up to gen are covered by an applied pull; never lowers the count.
  virtual void markClean(const std::string& site, int64_t gen) = 0;

  // The engine's push and pull of a shop, as its cycle runs them (tests script
  // them here): see Pusher::PushSite and Puller::pullIf.
  virtual PushResult PushSite(const StorePtr& st, const std::string& site,
                              const std::string& liveRef) = 0;
  virtual bool pullIf(const StorePtr& st, const std::string& site, bool onlyIfDirty,
                      bool quiet) = 0;
  // One request to the server while the host is usable; nullopt when offline,
  // failed or 5xx.
  virtual std::optional<Answer> online(std::string_view method, std::string_view path,
                                       std::string_view body) = 0;
};

}  // namespace mv
