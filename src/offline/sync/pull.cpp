// Catalogue pulls: the shop's sync pull endpoint asked for everything or for
// the changes since the stored cursor, and its answer merged by the store in
// one transaction.
//
// A pull whose request did not reach the server, or whose answer is not a
// success, changes nothing. A shop stays dirty until a pull that started after
// the last change notice has been applied, so a notice that arrives during a
// pull is never lost.
#include "offline/sync/pull.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "offline/register/shift_view.h"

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

// Runs fill(from, to) over [0, n) in a few ranges at once. Ranges for which
// no thread can be started are done on the calling thread.
template <class Fill>
void inParallel(size_t n, const Fill& fill) {
  constexpr size_t kPerThread = 4096;
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  threads = std::min(threads, (n + kPerThread - 1) / kPerThread);
  if (threads <= 1) {
    fill(0, n);
    return;
  }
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

std::vector<ProductRow> keptRows(std::vector<std::optional<ProductRow>>& slots) {
  std::vector<ProductRow> rows;
  rows.reserve(slots.size());
  for (std::optional<ProductRow>& r : slots) {
    if (r) rows.push_back(std::move(*r));
  }
  return rows;
}

// The rows of a product list. Turning a record into a row re-encodes it, and
// a full list has tens of thousands of them, so large lists are split over a
// few threads; the records are only read.
std::vector<ProductRow> rowsOf(std::string_view site, const Arr& products) {
  std::vector<std::optional<ProductRow>> slots(products.size());
  inParallel(products.size(), [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (products[i].is_object()) slots[i] = ProductRowOf(site, products[i].as_object());
    }
  });
  return keptRows(slots);
}

// ---- the split decode of a large answer ----
//
// Decoding a full answer in one piece took longer than merging it, on one
// thread, and releasing the decoded list as long again. A large answer is
// instead cut at its product list: each record is decoded on its own, on a
// few threads, turned into its row and released at once, and the rest of the
// answer is decoded with an empty list in place of the records. JSON's
// grammar lets one valid array stand for another, so the pieces are valid
// exactly when the whole is, and decode to the same values. Whatever the cut
// cannot vouch for (an escaped top-level key, "products" twice, deep
// nesting, any piece that fails) goes to the whole-text decode instead.

constexpr size_t kSplitMaxDepth = 64;   // far inside the decoder's own limit

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Cutter {
 public:
  explicit Cutter(std::string_view t, size_t from = 0) : t_(t), i_(from) {}

  void space() {
    while (i_ < t_.size() && jsonSpace(t_[i_])) ++i_;
  }
  bool eat(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  size_t pos() const { return i_; }

  // Past the string that starts here; false when it does not end. *plain
  // says whether it held no escape.
  bool string(bool* plain) {
    if (!eat('"')) return false;
    *plain = true;
    // Most of an answer is string bytes: the next quote is searched for, and
    // the bytes before it only checked for a back-slash. The quote is found
    // again only when an escape took it, so no byte is read more than twice.
    const char* base = t_.data();
    size_t quote = 0;
    bool haveQuote = false;
    for (;;) {
      if (!haveQuote || quote < i_) {
        const void* q = std::memchr(base + i_, '"', t_.size() - i_);
        if (!q) return false;
        quote = static_cast<const char*>(q) - base;
        haveQuote = true;
      }
      const void* esc = std::memchr(base + i_, '\\', quote - i_);
      if (!esc) {
        i_ = quote + 1;
        return true;
      }
      *plain = false;
      i_ = static_cast<const char*>(esc) - base + 2;  // past the escaped byte
      if (i_ > t_.size()) return false;
    }
  }

  // Past the value that starts here, with brackets matched and strings
  // skipped; the decoder checks everything else later.
  bool value() {
    if (at('"')) {
      bool plain;
      return string(&plain);
    }
    if (!at('[') && !at('{')) {
      const size_t from = i_;
      while (i_ < t_.size() && !jsonSpace(t_[i_]) && t_[i_] != ',' && t_[i_] != ']' &&
             t_[i_] != '}') {
        ++i_;
      }
      return i_ > from;
    }
    char closers[kSplitMaxDepth];
    size_t depth = 0;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '"') {
        bool plain;
        if (!string(&plain)) return false;
        continue;
      }
      ++i_;
      if (c == '[' || c == '{') {
        if (depth == kSplitMaxDepth) return false;
        closers[depth++] = c == '[' ? ']' : '}';
      } else if (c == ']' || c == '}') {
        if (depth == 0 || closers[--depth] != c) return false;
        if (depth == 0) return true;
      }
    }
    return false;
  }

 private:
  std::string_view t_;
  size_t i_;
};

struct SplitAnswer {
  std::string rest;                     // the answer with "products": []
  std::vector<std::string_view> items;  // the records' texts, in order
};

std::optional<SplitAnswer> splitAnswer(std::string_view text) {
  Cutter c(text);
  c.space();
  if (!c.eat('{')) return std::nullopt;
  size_t listFrom = 0, listTo = 0;
  bool found = false;
  c.space();
  if (!c.eat('}')) {
    for (;;) {
      c.space();
      const size_t keyFrom = c.pos();
      bool plain;
      if (!c.string(&plain) || !plain) return std::nullopt;
      const bool isList = text.substr(keyFrom, c.pos() - keyFrom) == "\"products\"";
      c.space();
      if (!c.eat(':')) return std::nullopt;
      c.space();
      const size_t valueFrom = c.pos();
      if (!c.value()) return std::nullopt;
      if (isList) {
        if (found) return std::nullopt;
        found = true;
        listFrom = valueFrom;
        listTo = c.pos();
      }
      c.space();
      if (c.eat('}')) break;
      if (!c.eat(',')) return std::nullopt;
    }
  }
  if (!found || text[listFrom] != '[') return std::nullopt;

  SplitAnswer out;
  Cutter list(text.substr(0, listTo), listFrom + 1);
  list.space();
  if (!list.eat(']')) {
    for (;;) {
      list.space();
      const size_t from = list.pos();
      if (!list.value()) return std::nullopt;
      out.items.push_back(text.substr(from, list.pos() - from));
      list.space();
      if (list.eat(']')) break;
      if (!list.eat(',')) return std::nullopt;
    }
  }
  if (list.pos() != listTo) return std::nullopt;
  out.rest.reserve(text.size() - (listTo - listFrom) + 2);
  out.rest.append(text.substr(0, listFrom));
  out.rest.append("[]");
  out.rest.append(text.substr(listTo));
  return out;
}

}  // namespace

std::optional<DecodedAnswer> decodeSplit(std::string_view site, std::string_view text,
                                         size_t splitFrom) {
  if (text.size() < splitFrom) return std::nullopt;
  std::optional<SplitAnswer> split = splitAnswer(text);
  if (!split) return std::nullopt;
  std::optional<Obj> rest = ParseJ(split->rest);
  if (!rest) return std::nullopt;
  const std::vector<std::string_view>& items = split->items;
  std::vector<std::optional<ProductRow>> slots(items.size());
  std::atomic<bool> failed{false};
  inParallel(items.size(), [&](size_t from, size_t to) {
    for (size_t i = from; i < to && !failed.load(std::memory_order_relaxed); ++i) {
      std::optional<Val> v = ParseAny(items[i]);
      if (!v) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      if (v->is_object()) slots[i] = ProductRowOf(site, v->as_object());
    }
  });
  if (failed.load()) return std::nullopt;
  return DecodedAnswer{std::move(*rest), keptRows(slots)};
}

namespace {

// rows, when given, are the rows of the answer's product list, which was
// decoded apart (see decodeSplit).
PullArgs pullArgs(std::string_view site, const Obj& answer, bool full, int64_t nowMs,
                  std::vector<ProductRow>* rows = nullptr) {
  PullArgs a;
  // Ids and categories describe the product list they came with; without one
  // they prove nothing and must not delete or replace anything.
  if (const Arr* products = jArr(answer, "products")) {
    a.rows = rows ? std::move(*rows) : rowsOf(site, *products);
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

AppliedPull applyArgs(Store& st, std::string_view site, const PullArgs& a,
                      std::optional<uint64_t> marksSeen) {
  PullApplied r = st.ApplyPull(site, a.rows, a.withIDs ? &a.ids : nullptr,
                               a.withCats ? &a.cats : nullptr, a.pairs, marksSeen);
  return AppliedPull{PullChange{r.Changed, r.Deleted, r.CategoriesChanged}, r.Err};
}

}  // namespace

AppliedPull ApplyPullBody(Store& st, std::string_view site, const Obj& answer, bool full,
                          int64_t nowMs, std::optional<uint64_t> marksSeen) {
  return applyArgs(st, site, pullArgs(site, answer, full, nowMs), marksSeen);
}

void serverTimeWrite(int64_t t, KVWrites& out) {
  if (t > 0) out.push_back(KVWrite{"server_time", std::to_string(t), true});
}

void NoteServerTime(Store& st, std::string_view site, int64_t t) {
  // The comparison is made by the store in the write itself, so a push and a
  // pull noting times at once cannot put an older one over a newer one.
  KVWrites w;
  serverTimeWrite(t, w);
  st.PutAll(site, w).IgnoreError();
}

int64_t ServerSeen(Store& st, std::string_view site) {
  return kvNumber(st.Get(site, "server_time"));
}

bool LocalReady(Store& st, const std::string& site) { return !st.Get(site, "prod_ready").empty(); }

Puller::PullOutcome Puller::pullOnce(const StorePtr& st, const std::string& site, bool force) {
  Host& host = ctx_.host();
  const std::string mobile = host.Mobile();
  const int64_t cursor = kvNumber(st->Get(site, "cursor"));
  const int64_t lastFull = kvNumber(st->Get(site, "last_full"));
  const std::string runKey = mobile + "|" + site;
  bool ranThisRun = false;
  const int64_t gen = ctx_.dirtyGen(site);
  {
    MutexLock l(mu_);
    auto f = fullThisRun_.find(runKey);
    ranThisRun = f != fullThisRun_.end() && f->second;
  }
  PullOutcome out;
  out.full =
      WantFull(force, LocalReady(*st, site), cursor, ranThisRun, lastFull, ctx_.clock().NowMs());

  std::string path = "/api/store/" + site + "/sync/pull";
  path += out.full ? "?full=1" : "?since=" + std::to_string(cursor);
  // The answer's shift is the server's as of this request: a push marking
  // rows of the shop before the answer is applied stores a newer one.
  const uint64_t marksSeen = st->MarkCount(site);
  Result<Answer> r = [&] {
    ctx_.setStatus([](SyncStatus& s) { s.Syncing = true; });
    AtScopeEnd done([this] { ctx_.setStatus([](SyncStatus& s) { s.Syncing = false; }); });
    return host.Call("GET", path, "", kPullTimeout);
  }();
  if (!reached(r)) {
    out.ok = false;
    return out;
  }
  if (r->status == 401) {
    ctx_.setAuthBad(mobile, true);
    return out;
  }
  std::optional<Obj> answer;
  std::optional<std::vector<ProductRow>> rows;
  if (r->status == 200) {
    if (std::optional<DecodedAnswer> d = decodeSplit(site, r->body)) {
      answer = std::move(d->answer);
      rows = std::move(d->rows);
    } else {
      answer = ParseJ(r->body);
    }
  }
  if (r->status != 200 || !answer || !jBool(*answer, "success")) return out;
  ctx_.setAuthBad(mobile, false);
  NoteServerTime(*st, site, jInt(*answer, "server_time"));

  const int64_t t = ctx_.clock().NowMs();
  PullArgs args = pullArgs(site, *answer, out.full, t, rows ? &*rows : nullptr);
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
  AppliedPull applied = applyArgs(*st, site, args, marksSeen);
  out.change = applied.change;
  if (!applied.err.ok()) {
    std::string notice = "pull: " + applied.err.message();
    ctx_.setStatus([&notice](SyncStatus& s) { s.Notice = notice; });
    return out;
  }
  if (out.full) {
    MutexLock l(mu_);
    fullThisRun_[runKey] = true;
  }
  ctx_.markClean(site, gen);
  ctx_.setStatus([t](SyncStatus& s) { s.LastOkAt = t; });
  return out;
}

bool Puller::pullIf(const StorePtr& st, const std::string& site, bool onlyIfDirty, bool quiet) {
  MutexLock hold(pullMu_);
  if (onlyIfDirty && !ctx_.isDirty(site)) return true;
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
  if (ok && !quiet && change.Any()) ctx_.localChange(site, change);
  return ok;
}

}  // namespace mv
