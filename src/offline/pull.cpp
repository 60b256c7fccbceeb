// Catalogue pulls: the shop's sync pull endpoint asked for everything or for
// the changes since the stored cursor, and its answer merged by the store in
// one transaction.
//
// A pull whose request did not reach the server, or whose answer is not a
// success, changes nothing. A shop stays dirty until a pull that started after
// the last change notice has been applied, so a notice that arrives during a
// pull is never lost.
#include "offline/pull.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "offline/shift_view.h"

namespace mv {
namespace {

constexpr std::chrono::milliseconds kPullTimeout{60000};
constexpr int64_t kFullEvery = 21600000;  // 6 hours

}  // namespace

bool WantFull(bool force, bool ready, int64_t cursor, bool ranThisRun, int64_t lastFull,
              int64_t now) {
  return force || !ready || cursor <= 0 || !ranThisRun || now - lastFull >= kFullEvery;
}

namespace {

// What one pull answer asks the store to do.
struct PullArgs {
  std::vector<ProductRow> rows;
  std::vector<std::string> ids;
  Arr cats;
  bool withIDs = false, withCats = false;
  KVPairs pairs;
};

// The rows of a product list. Turning a record into a row re-encodes it, and
// a full list has tens of thousands of them, so large lists are split over a
// few threads; the records are only read.
std::vector<ProductRow> rowsOf(std::string_view site, const Arr& products) {
  const size_t n = products.size();
  std::vector<std::optional<ProductRow>> slots(n);
  auto fill = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (products[i].is_object()) slots[i] = ProductRowOf(site, products[i].as_object());
    }
  };
  constexpr size_t kPerThread = 4096;
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  threads = std::min(threads, (n + kPerThread - 1) / kPerThread);
  if (threads <= 1) {
    fill(0, n);
  } else {
    const size_t step = (n + threads - 1) / threads;
    std::vector<std::thread> workers;
    // Joined however this scope ends: a joinable thread left in the vector
    // would end the process.
    AtScopeEnd joinAll([&workers] {
      for (std::thread& w : workers) w.join();
    });
    size_t started = 1;  // ranges [0, started) are the calling thread's or running
    try {
      workers.reserve(threads - 1);
      for (; started < threads; ++started) {
        workers.emplace_back(fill, std::min(n, started * step), std::min(n, (started + 1) * step));
      }
    } catch (const std::exception&) {
      // No more threads to be had: the ranges not handed out are done here.
    }
    fill(0, std::min(n, step));
    for (size_t t = started; t < threads; ++t) {
      fill(std::min(n, t * step), std::min(n, (t + 1) * step));
    }
  }
  std::vector<ProductRow> rows;
  rows.reserve(n);
  for (std::optional<ProductRow>& r : slots) {
    if (r) rows.push_back(std::move(*r));
  }
  return rows;
}

PullArgs pullArgs(std::string_view site, const Obj& answer, bool full, int64_t nowMs) {
  PullArgs a;
  // Ids and categories describe the product list they came with; without one
  // they prove nothing and must not delete or replace anything.
  if (const Arr* products = jArr(answer, "products")) {
    a.rows = rowsOf(site, *products);
    if (const Arr* list = jArr(answer, "product_ids")) {
      a.withIDs = true;
      a.ids.reserve(list->size());
      for (const Val& v : *list) {
        if (v.is_string()) a.ids.emplace_back(v.as_string().c_str(), v.as_string().size());
      }
    }
    if (const Arr* list = jArr(answer, "categories")) {
      a.withCats = true;
      for (const Val& v : *list) {
        if (v.is_object()) a.cats.push_back(v);
      }
    }
  }

  a.pairs.emplace_back("cursor", std::to_string(jInt(answer, "cursor")));
  const Obj* shift = jObj(answer, "shift");
  a.pairs.emplace_back("shift", jBool(answer, "has_shift") && shift ? Text(*shift) : "null");
  if (const Obj* vat = jObj(answer, "vat")) a.pairs.emplace_back("vat", Text(*vat));
  if (std::string base = jStr(answer, "shopBase"); !base.empty()) {
    a.pairs.emplace_back("shop_base", std::move(base));
  }
  if (full) {
    std::string at = std::to_string(nowMs);
    a.pairs.emplace_back("last_full", at);
    a.pairs.emplace_back("prod_ready", a.withIDs ? at : std::string());
  }
  return a;
}

AppliedPull applyArgs(Store& st, std::string_view site, const PullArgs& a) {
  PullApplied r = st.ApplyPull(site, a.rows, a.withIDs ? &a.ids : nullptr,
                               a.withCats ? &a.cats : nullptr, a.pairs);
  return AppliedPull{PullChange{r.Changed, r.Deleted, r.CategoriesChanged}, r.Err};
}

}  // namespace

AppliedPull ApplyPullBody(Store& st, std::string_view site, const Obj& answer, bool full,
                          int64_t nowMs) {
  return applyArgs(st, site, pullArgs(site, answer, full, nowMs));
}

void NoteServerTime(Store& st, std::string_view site, int64_t t) {
  if (t <= 0) return;
  // The push and the pull may note a time at once; the read and the write
  // must not interleave or an older time could overwrite a newer one.
  static Mutex* mu = new Mutex();
  MutexLock l(*mu);
  if (t <= ServerSeen(st, site)) return;
  st.Put(site, "server_time", std::to_string(t)).IgnoreError();
}

int64_t ServerSeen(Store& st, std::string_view site) {
  return kvNumber(st.Get(site, "server_time"));
}

Engine::PullOutcome Engine::pullOnce(const StorePtr& st, const std::string& site, bool force) {
  const std::string mobile = host_.Mobile();
  const int64_t cursor = kvNumber(st->Get(site, "cursor"));
  const int64_t lastFull = kvNumber(st->Get(site, "last_full"));
  const std::string runKey = mobile + "|" + site;
  bool ranThisRun = false;
  int64_t gen = 0;
  {
    MutexLock l(mu_);
    auto f = fullThisRun_.find(runKey);
    ranThisRun = f != fullThisRun_.end() && f->second;
    auto g = dirtyGen_.find(site);
    gen = g == dirtyGen_.end() ? 0 : g->second;
  }
  PullOutcome out;
  out.full = WantFull(force, LocalReady(st, site), cursor, ranThisRun, lastFull, now());

  std::string path = "/api/store/" + site + "/sync/pull";
  path += out.full ? "?full=1" : "?since=" + std::to_string(cursor);
  Result<Answer> r = [&] {
    setStatus([](SyncStatus& s) { s.Syncing = true; });
    AtScopeEnd done([this] { setStatus([](SyncStatus& s) { s.Syncing = false; }); });
    return host_.Call("GET", path, "", kPullTimeout);
  }();
  if (!reached(r)) {
    out.ok = false;
    return out;
  }
  if (r->status == 401) {
    MutexLock l(mu_);
    authBad_[mobile] = true;
    return out;
  }
  std::optional<Obj> answer = ParseJ(r->body);
  if (r->status != 200 || !answer || !jBool(*answer, "success")) return out;
  {
    MutexLock l(mu_);
    authBad_.erase(mobile);
  }
  NoteServerTime(*st, site, jInt(*answer, "server_time"));

  const int64_t t = now();
  PullArgs args = pullArgs(site, *answer, out.full, t);
  // Releasing a decoded full list takes about as long as merging it, so it is
  // done beside the merge.
  // Without a thread for it, the answer is released here afterwards.
  std::optional<std::thread> release;
  try {
    release.emplace([doc = std::move(*answer)]() mutable { Obj gone = std::move(doc); });
  } catch (const std::exception&) {
  }
  AtScopeEnd joinRelease([&release] {
    if (release) release->join();
  });
  AppliedPull applied = applyArgs(*st, site, args);
  out.change = applied.change;
  if (!applied.err.ok()) {
    std::string notice = "pull: " + applied.err.message();
    setStatus([&notice](SyncStatus& s) { s.Notice = notice; });
    return out;
  }
  {
    MutexLock l(mu_);
    if (out.full) fullThisRun_[runKey] = true;
    int64_t& clean = cleanGen_[site];
    if (clean < gen) clean = gen;
  }
  setStatus([t](SyncStatus& s) { s.LastOkAt = t; });
  return out;
}

bool Engine::pullIf(const StorePtr& st, const std::string& site, bool onlyIfDirty, bool quiet) {
  MutexLock hold(pullMu_);
  if (onlyIfDirty && !isDirty(site)) return true;
  PullOutcome first = pullOnce(st, site, false);
  bool ok = first.ok;
  PullChange change = first.change;
  // An incremental answer cannot say which products a category change
  // touched: only a full list can.
  if (ok && change.Cats && !first.full) {
    PullOutcome again = pullOnce(st, site, true);
    ok = again.ok;
    change.Products += again.change.Products;
    change.Deleted += again.change.Deleted;
  }
  if (ok && !quiet && change.Any()) {
    LocalChangeFn tell;
    {
      MutexLock l(mu_);
      tell = onLocalChange_;
    }
    if (tell) tell(site, change);
  }
  return ok;
}

}  // namespace mv
