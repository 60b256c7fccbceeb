// The engine's core: construction, the background cycle, the sync status,
// the choice of database, the per-shop dirty tracking, and the way to its
// parts (the register operations, the push, the pull and the warm-up).
//
// Every wait goes through the Clock's steady reading, so tests drive the
// cycle's 2 s, 30 s and 1 s waits and freshen's 6 s bound without sleeping. Background tasks are
// counted so that destroying an engine waits for them instead of leaving
// threads that touch freed state.
#include "offline/engine/engine.h"

#include <utility>

#include "offline/register/shift_view.h"

namespace mv {

Engine::Engine(Host& host, std::string dataDir, std::string backupDir, Clock& clock)
    : host_(host), dataDir_(std::move(dataDir)), backupDir_(std::move(backupDir)), clock_(clock) {}

Engine::~Engine() { Stop(); }

std::unique_ptr<Engine> NewEngine(Host& host, std::string dataDir, std::string backupDir) {
  return std::make_unique<Engine>(host, std::move(dataDir), std::move(backupDir));
}

void Engine::SetOnStatus(StatusFn fn) {
  MutexLock l(mu_);
  onStatus_ = std::move(fn);
}

void Engine::SetOnLocalChange(LocalChangeFn fn) {
  MutexLock l(mu_);
  onLocalChange_ = std::move(fn);
}

// --- background cycle --------------------------------------------------------

void Engine::Start() {
  MutexLock l(cycleMu_);
  if (started_ || stopping_) return;
  started_ = true;
  cycleThread_ = std::thread([this] { cycle(); });
}

void Engine::Stop() {
  {
    MutexLock l(cycleMu_);
    stopping_ = true;
    cycleCv_.SignalAll();
  }
  if (cycleThread_.joinable() && cycleThread_.get_id() != std::this_thread::get_id()) {
    cycleThread_.join();
  }
  MutexLock l(tasksMu_);
  tasksClosed_ = true;
  while (tasks_ > 0) tasksCv_.Wait(tasksMu_);
}

void Engine::Kick() {
  MutexLock l(cycleMu_);
  kicked_ = true;
  cycleCv_.SignalAll();
}

void Engine::Changed() {
  refreshStatus();
  Kick();
}

void Engine::Wake() {
  refreshStatus();
  MutexLock l(cycleMu_);
  kicked_ = true;
  kickNow_ = true;
  cycleCv_.SignalAll();
}

bool Engine::cycleWait(Deadline deadline, bool wakeOnKick, bool* kicked) {
  MutexLock l(cycleMu_);
  for (;;) {
    if (stopping_) return false;
    if (wakeOnKick && kicked_) {
      kicked_ = false;
      if (kicked) *kicked = true;
      return true;
    }
    if (clock_.Passed(deadline)) return true;
    clock_.WaitUntil(cycleCv_, cycleMu_, deadline);
  }
}

void Engine::cycle() {
  constexpr int64_t kFirstWait = 2000, kPeriod = 30000, kAfterKick = 1000;
  if (!cycleWait(clock_.After(kFirstWait), false, nullptr)) return;
  // A periodic timer: it fires on a fixed grid from here, and a firing that
  // falls during a tick is kept (one only) for the next wait.
  Deadline nextFire = clock_.After(kPeriod);
  for (;;) {
    safeTick();
    bool kicked = false;
    if (!cycleWait(nextFire, true, &kicked)) return;
    if (kicked) {
      bool now = false;
      {
        MutexLock l(cycleMu_);
        now = kickNow_;
        kickNow_ = false;
      }
      if (!now && !cycleWait(clock_.After(kAfterKick), false, nullptr)) return;
    } else {
      const int64_t t = clock_.SteadyMs();
      while (nextFire.steadyMs <= t) nextFire.steadyMs += kPeriod;
    }
  }
}

void Engine::safeTick() {
  try {
    tick();
  } catch (...) {
    // Dropped: the next tick tries again.
  }
  ticks_.fetch_add(1);
}

void Engine::tick() {
  refreshStatus();
  if (!host_.Usable()) return;
  StorePtr st = store();
  if (!st) return;
  for (const std::string& shop : st->PendingSites()) {
    // An unreachable server stops the whole tick: the next one starts over.
    if (!PushSite(st, shop, "").ok) return;
  }
  std::string site = Site();
  if (!site.empty()) {
    pull(st, site);
    warmIf(st, site);
  }
  st->Prune(now());
  refreshStatus();
}

bool Engine::pauseFor(int64_t ms) {
  const Deadline deadline = clock_.After(ms);
  MutexLock l(cycleMu_);
  while (!stopping_ && !clock_.Passed(deadline)) clock_.WaitUntil(cycleCv_, cycleMu_, deadline);
  return !stopping_;
}

bool Engine::spawn(std::function<void()> fn) {
  {
    MutexLock l(tasksMu_);
    if (tasksClosed_) return false;
    ++tasks_;
  }
  try {
    startTask(std::move(fn));
  } catch (...) {
    // No thread to be had: the task is not run, and Stop must not wait for it.
    MutexLock l(tasksMu_);
    --tasks_;
    tasksCv_.SignalAll();
    return false;
  }
  return true;
}

void Engine::startTask(std::function<void()> fn) {
  std::thread([this, fn = std::move(fn)]() mutable {
    {
      std::function<void()> f = std::move(fn);
      try {
        f();
      } catch (...) {
        // A background task's fault is dropped; its owner keeps running.
      }
    }
    MutexLock l(tasksMu_);
    --tasks_;
    tasksCv_.SignalAll();
  }).detach();
}

// --- status ------------------------------------------------------------------

SyncStatus Engine::CurrentStatus() const {
  MutexLock l(mu_);
  return status_;
}

void Engine::setStatus(const std::function<void(SyncStatus&)>& change) {
  SyncStatus copy;
  StatusFn cb;
  {
    MutexLock l(mu_);
    change(status_);
    copy = status_;
    cb = onStatus_;
  }
  if (cb) cb(copy);
}

void Engine::refreshStatus() {
  // The database is read before mu_ is taken: a long pull transaction holds
  // the store, and mu_ must stay free for the UI thread's status reads.
  std::string mobile = host_.Mobile();
  StorePtr st = storeFor(mobile);
  bool offline = !host_.Usable();
  std::string site = Site();
  int64_t pending = 0, conflicts = 0, products = 0, warmAt = 0;
  std::string notice;
  if (st) {
    pending = st->PendingCount();
    conflicts = st->ConflictCount();
    if (!site.empty()) {
      products = st->ProductTotal(site);
      warmAt = kvNumber(st->Get(site, "warm_at"));
    }
    notice = st->Notice();
  }
  SyncStatus copy;
  StatusFn cb;
  {
    MutexLock l(mu_);
    SyncStatus& s = status_;
    s.Mobile = mobile;
    s.Offline = offline;
    s.Pending = s.Conflicts = s.Products = 0;
    auto bad = authBad_.find(mobile);
    s.AuthNeeded = !mobile.empty() && bad != authBad_.end() && bad->second;
    if (st) {
      s.Pending = pending;
      s.Conflicts = conflicts;
      if (!site.empty()) {
        s.Products = products;
        if (s.WarmAt == 0) s.WarmAt = warmAt;
      }
      if (!notice.empty()) s.Notice = notice;
    }
    copy = s;
    cb = onStatus_;
  }
  if (cb) cb(copy);
}

void Engine::SetSite(const std::string& site) {
  MutexLock l(mu_);
  site_ = site;
}

std::string Engine::Site() const {
  MutexLock l(mu_);
  return site_;
}

// --- store choice ------------------------------------------------------------

StorePtr Engine::store() { return storeFor(host_.Mobile()); }

StorePtr Engine::openedStore() {
  std::string mobile = host_.Mobile();
  return mobile.empty() ? nullptr : OpenedStore(mobile);
}

StorePtr Engine::storeFor(const std::string& mobile) {
  if (mobile.empty()) return nullptr;
  Result<StorePtr> r = OpenStore(dataDir_, mobile, backupDir_);
  if (!r.ok()) {
    MutexLock l(mu_);
    status_.Notice = "database: " + r.status().message();
    return nullptr;
  }
  StorePtr st = std::move(r).value();
  MutexLock l(mu_);
  // Once the database opens, the notice that it could not be opened would
  // tell the cashier that sales are not kept while they are.
  if (status_.Notice.rfind("database: ", 0) == 0) status_.Notice = st->Notice();
  return st;
}

bool Engine::LocalReady(const StorePtr& st, const std::string& site) {
  return mv::LocalReady(*st, site);
}

void Engine::setAuthBad(const std::string& mobile, bool bad) {
  MutexLock l(mu_);
  if (bad) {
    authBad_[mobile] = true;
  } else {
    authBad_.erase(mobile);
  }
}

void Engine::localChange(const std::string& site, const PullChange& change) {
  LocalChangeFn tell;
  {
    MutexLock l(mu_);
    tell = onLocalChange_;
  }
  if (tell) tell(site, change);
}

// --- the parts -----------------------------------------------------------------

PushResult Engine::PushSite(const StorePtr& st, const std::string& site,
                            const std::string& liveRef) {
  return pusher_.PushSite(st, site, liveRef);
}

Answer Engine::Enqueue(std::string_view method, std::string_view path, std::string_view body,
                       const std::map<std::string, std::string>& headers, std::string_view ref,
                       std::string_view lang) {
  return pusher_.Enqueue(method, path, body, headers, ref, lang);
}

bool Engine::pullIf(const StorePtr& st, const std::string& site, bool onlyIfDirty, bool quiet) {
  return puller_.pullIf(st, site, onlyIfDirty, quiet);
}

void Engine::warmIf(const StorePtr& st, const std::string& site) { warmUp_.warmIf(st, site); }

// --- dirty tracking ----------------------------------------------------------

void Engine::MarkDirty(const std::string& site) {
  if (site.empty()) return;
  MutexLock l(mu_);
  ++dirtyGen_[site];
}

void Engine::MarkDirtyWrite(const std::string& site) {
  if (site.empty()) return;
  // Only "how long ago" is asked of it, so it lives on the steady clock.
  int64_t t = clock_.SteadyMs();
  MutexLock l(mu_);
  ++dirtyGen_[site];
  writeAt_[site] = t;
}

bool Engine::isDirty(const std::string& site) const {
  MutexLock l(mu_);
  auto d = dirtyGen_.find(site);
  if (d == dirtyGen_.end()) return false;
  auto c = cleanGen_.find(site);
  return (c == cleanGen_.end() ? 0 : c->second) < d->second;
}

int64_t Engine::dirtyGen(const std::string& site) const {
  MutexLock l(mu_);
  auto d = dirtyGen_.find(site);
  return d == dirtyGen_.end() ? 0 : d->second;
}

void Engine::markClean(const std::string& site, int64_t gen) {
  MutexLock l(mu_);
  int64_t& clean = cleanGen_[site];
  if (clean < gen) clean = gen;
}

bool Engine::recentWrite(const std::string& site) const {
  int64_t t = clock_.SteadyMs();
  MutexLock l(mu_);
  auto w = writeAt_.find(site);
  return w != writeAt_.end() && t - w->second < 10000;
}

void Engine::freshen(const StorePtr& st, const std::string& site) {
  if (!isDirty(site)) return;
  if (!host_.Usable()) return;
  StorePtr held = st;  // the task keeps its own reference
  if (recentWrite(site)) {
    // Wait (bounded) so that the answer reflects the page's own write.
    struct Done {
      Mutex mu;
      CondVar cv;
      bool done MV_GUARDED_BY(mu) = false;
    };
    auto done = std::make_shared<Done>();
    bool started = spawn([this, held, site, done] {
      try {
        pullIf(held, site, true, true);
      } catch (...) {
      }
      MutexLock l(done->mu);
      done->done = true;
      done->cv.SignalAll();
    });
    if (!started) return;
    const Deadline deadline = clock_.After(6000);
    MutexLock l(done->mu);
    while (!done->done && !clock_.Passed(deadline)) clock_.WaitUntil(done->cv, done->mu, deadline);
    return;
  }
  bool idle = false;
  if (!bgPull_.compare_exchange_strong(idle, true)) return;
  bool started = spawn([this, held, site] {
    try {
      pullIf(held, site, true, false);
    } catch (...) {
    }
    bgPull_.store(false);
  });
  if (!started) bgPull_.store(false);
}

}  // namespace mv
