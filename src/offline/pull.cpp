// Catalogue pulls: the shop's sync pull endpoint asked for everything or for
// the changes since the stored cursor, and its answer merged by the store in
// one transaction.
//
// A pull whose request did not reach the server, or whose answer is not a
// success, changes nothing. A shop stays dirty until a pull that started after
// the last change notice has been applied, so a notice that arrives during a
// pull is never lost.
#include "offline/pull.h"

#include <chrono>
#include <string>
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

AppliedPull ApplyPullBody(Store& st, std::string_view site, const Obj& answer, bool full,
                          int64_t nowMs) {
  std::vector<ProductRow> rows;
  std::vector<std::string> ids;
  Arr cats;
  bool withIDs = false, withCats = false;
  // Ids and categories describe the product list they came with; without one
  // they prove nothing and must not delete or replace anything.
  if (const Arr* products = jArr(answer, "products")) {
    rows.reserve(products->size());
    for (const Val& v : *products) {
      if (!v.is_object()) continue;
      if (std::optional<ProductRow> r = ProductRowOf(site, v.as_object())) {
        rows.push_back(std::move(*r));
      }
    }
    if (const Arr* list = jArr(answer, "product_ids")) {
      withIDs = true;
      ids.reserve(list->size());
      for (const Val& v : *list) {
        if (v.is_string()) ids.emplace_back(v.as_string().c_str(), v.as_string().size());
      }
    }
    if (const Arr* list = jArr(answer, "categories")) {
      withCats = true;
      for (const Val& v : *list) {
        if (v.is_object()) cats.push_back(v);
      }
    }
  }

  KVPairs pairs;
  pairs.emplace_back("cursor", std::to_string(jInt(answer, "cursor")));
  const Obj* shift = jObj(answer, "shift");
  pairs.emplace_back("shift", jBool(answer, "has_shift") && shift ? Text(*shift) : "null");
  if (const Obj* vat = jObj(answer, "vat")) pairs.emplace_back("vat", Text(*vat));
  if (std::string base = jStr(answer, "shopBase"); !base.empty()) {
    pairs.emplace_back("shop_base", std::move(base));
  }
  if (full) {
    std::string at = std::to_string(nowMs);
    pairs.emplace_back("last_full", at);
    pairs.emplace_back("prod_ready", withIDs ? at : std::string());
  }

  PullApplied a =
      st.ApplyPull(site, rows, withIDs ? &ids : nullptr, withCats ? &cats : nullptr, pairs);
  return AppliedPull{PullChange{a.Changed, a.Deleted, a.CategoriesChanged}, a.Err};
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
  setStatus([](SyncStatus& s) { s.Syncing = true; });
  Result<Answer> r = host_.Call("GET", path, "", kPullTimeout);
  setStatus([](SyncStatus& s) { s.Syncing = false; });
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
  AppliedPull applied = ApplyPullBody(*st, site, *answer, out.full, t);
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
