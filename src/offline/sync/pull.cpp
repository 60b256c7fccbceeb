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
#include <memory>
#include <optional>
#include <span>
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
  KVWrites writes;  // the server time, raised with the rows it came with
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
// thread, and held a decoded copy of the whole list beside the text. A large
// answer is instead cut at its product list: the rest of the answer is
// decoded with an empty list in place of the records, and the records are
// decoded one by one, on a few threads, in slices the store takes as it
// merges them (SlicedRows). JSON's grammar lets one valid array stand for
// another, so the pieces are valid exactly when the whole is, and decode to
// the same values. Whatever the cut cannot vouch for (an escaped top-level
// key, "products" twice, deep nesting, a rest that fails) goes to the
// whole-text decode instead; a record that fails makes the whole answer
// invalid, as the whole-text decode would have found.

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

  // Past the string that starts here; false when it does not end. Most of
  // an answer is short strings, for which a call of memchr costs more than
  // looking at eight bytes at a time for the next quote or back-slash; a
  // back-slash escapes the byte after it, and a quote ends the string.
  bool string() {
    if (!eat('"')) return false;
    const char* base = t_.data();
    const size_t n = t_.size();
    for (;;) {
      while (i_ + 8 <= n && !quoteOrSlash8(base + i_)) i_ += 8;
      while (i_ < n && base[i_] != '"' && base[i_] != '\\') ++i_;
      if (i_ >= n) return false;
      if (base[i_] == '"') {
        ++i_;
        return true;
      }
      i_ += 2;
      if (i_ > n) return false;
    }
  }
  // The same; *plain says whether the string held no escape.
  bool string(bool* plain) {
    const size_t from = i_;
    if (!string()) return false;
    *plain = !std::memchr(t_.data() + from, '\\', i_ - from);
    return true;
  }

  // Past the value that starts here, with brackets matched (at most
  // maxDepth deep) and strings skipped; the decoder checks everything else
  // later.
  bool value(size_t maxDepth = kSplitMaxDepth) {
    if (at('"')) return string();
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
        if (!string()) return false;
        continue;
      }
      ++i_;
      if (c == '[' || c == '{') {
        if (depth == maxDepth) return false;
        closers[depth++] = c == '[' ? ']' : '}';
      } else if (c == ']' || c == '}') {
        if (depth == 0 || closers[--depth] != c) return false;
        if (depth == 0) return true;
      }
    }
    return false;
  }

  // Past the array that starts here, each element's text added to *items:
  // one walk over the product list both checks and cuts it. The elements
  // are one level inside it, as value() on the whole array would count.
  bool list(std::vector<std::string_view>* items) {
    if (!eat('[')) return false;
    space();
    if (eat(']')) return true;
    for (;;) {
      space();
      const size_t from = i_;
      if (!value(kSplitMaxDepth - 1)) return false;
      items->push_back(t_.substr(from, i_ - from));
      space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

 private:
  // Whether one of the 8 bytes at p is a quote or a back-slash.
  static bool quoteOrSlash8(const char* p) {
    constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
    uint64_t x;
    std::memcpy(&x, p, 8);
    auto zeroByte = [&](uint64_t y) { return (y - k01) & ~y & k80; };
    return (zeroByte(x ^ (k01 * '"')) | zeroByte(x ^ (k01 * '\\'))) != 0;
  }

  std::string_view t_;
  size_t i_;
};

struct SplitAnswer {
  std::string rest;                     // the answer with "products": []
  std::vector<std::string_view> items;  // the records' texts, in order
};

std::optional<SplitAnswer> splitAnswer(std::string_view text) {
  SplitAnswer out;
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
      if (isList) {
        if (found || !c.at('[')) return std::nullopt;
        found = true;
        listFrom = c.pos();
        if (!c.list(&out.items)) return std::nullopt;
        listTo = c.pos();
      } else if (!c.value()) {
        return std::nullopt;
      }
      c.space();
      if (c.eat('}')) break;
      if (!c.eat(',')) return std::nullopt;
    }
  }
  if (!found) return std::nullopt;
  out.rest.reserve(text.size() - (listTo - listFrom) + 2);
  out.rest.append(text.substr(0, listFrom));
  out.rest.append("[]");
  out.rest.append(text.substr(listTo));
  return out;
}

// The rows of a split answer's records, decoded a slice at a time on a few
// threads ahead of the store, which takes the slices in order as it merges
// them: the decode runs beside the merge, and only the slices in flight
// exist at once. The store's thread decodes slices too while it would wait
// (so the rows come also when no thread can be started), and the threads
// also release the slices the store is done with, so
// that its own thread does not spend the merge's time on that.
class SlicedRows : public DecodedRows {
 public:
  // items are the records' texts, in order; the text they are in must outlive
  // this.
  SlicedRows(std::string_view site, std::vector<std::string_view> items)
      : site_(site), items_(std::move(items)) {}
  ~SlicedRows() override {
    {
      MutexLock l(mu_);
      stop_ = true;
    }
    room_.SignalAll();
    for (std::thread& w : workers_) w.join();
  }
  SlicedRows(const SlicedRows&) = delete;
  SlicedRows& operator=(const SlicedRows&) = delete;

  // The records sent again unchanged are left out before any slice is made:
  // a re-pull of a catalogue that did not change then decodes nothing and
  // hands the store no rows at all.
  void Known(const std::unordered_set<uint64_t>* hashes) override {
    if (!hashes || hashes->empty()) return;
    std::vector<uint64_t> raws(items_.size());
    inParallel(items_.size(), [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) raws[i] = RecordHash(items_[i]);
    });
    size_t kept = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (hashes->count(raws[i])) continue;  // the very text a stored row came from
      items_[kept] = items_[i];
      raws[kept] = raws[i];
      ++kept;
    }
    items_.resize(kept);
    raws.resize(kept);
    raws_ = std::move(raws);
  }

  Result<PullBatch> Next() override {
    if (next_ == 0) start();
    // A slice of records that are all no rows (no id) would end the pull.
    for (;;) {
      if (next_ == slices_.size()) return PullBatch{};
      Result<PullBatch> b = take();
      if (!b.ok() || !b->rows.empty()) return b;
    }
  }

  bool Invalid() const override { return failed_; }

 private:
  static constexpr size_t kSlice = 128;    // records
  static constexpr size_t kAhead = 32;     // slices decoded ahead of the store at most
  static constexpr std::chrono::milliseconds kLookEvery{2};

  // rows, raws and bad are written by the one thread that claimed the slice
  // before it sets done (under mu_, so that a wait for it is not missed),
  // read by Next once it has seen done, and released by a thread once Next
  // has moved past the slice.
  struct Slice {
    std::vector<ProductRow> rows;
    std::vector<uint64_t> raws;  // RecordHash of each row's record text
    bool bad = false;
    std::atomic<bool> done{false};
  };

  Result<PullBatch> take() {
    const size_t k = next_++;
    // The store's thread takes mu_ only when its slice is not done yet: on a
    // busy machine a thread holding mu_ may be off the processor for a
    // while, and the merge must not stand behind it.
    taken_.store(k, std::memory_order_release);  // done with the slices before k
    // Room for one slice opened, but no thread is woken for it: a thread
    // woken by the store's thread is put beside it and, on a busy machine,
    // takes its processor (the merge was put off it twice as often as a
    // bare insert of the same rows, at a load of 15). The threads look
    // for room again every kLookEvery, far less than the merge takes for the
    // kAhead slices it has in hand.
    // Rather than wait for a slice a thread is still on, the store's own
    // thread decodes the next one no thread has taken (slice k itself when
    // none has): on a busy machine the threads may get little of it.
    while (!slices_[k].done.load(std::memory_order_acquire)) {
      size_t j;
      {
        MutexLock l(mu_);
        if (slices_[k].done.load(std::memory_order_relaxed)) break;
        if (stop_ || claimed_ == slices_.size() || claimed_ >= k + kAhead) {
          ready_.Wait(mu_);
          continue;
        }
        j = claimed_++;
      }
      decodeClaimed(j);
    }
    Slice& s = slices_[k];
    if (s.bad) {
      failed_ = true;
      return Status(Code::kInvalid, "a product record of the answer is not valid JSON");
    }
    return PullBatch{s.rows, s.raws};
  }

  // Decodes slice j, which the caller claimed, and hands it over.
  void decodeClaimed(size_t j) {
    Slice decoded;
    const bool ok = decode(j, &decoded);
    {
      MutexLock l(mu_);
      slices_[j].rows = std::move(decoded.rows);
      slices_[j].raws = std::move(decoded.raws);
      slices_[j].bad = !ok;
      slices_[j].done.store(true, std::memory_order_release);
      if (!ok) stop_ = true;  // nothing after a bad record is wanted
    }
    ready_.SignalAll();
  }

  // The threads start with the merge: an answer that is not applied (no
  // success) decodes none of its records.
  void start() {
    slices_ = std::vector<Slice>((items_.size() + kSlice - 1) / kSlice);
    size_t n = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    n = std::min(n, slices_.size());
    try {
      workers_.reserve(n);
      for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      // Fewer threads: Next decodes what none of them takes.
    }
  }

  bool decode(size_t k, Slice* out) {
    try {
      // A record's tree lives only while its row is made, so its memory is
      // taken from one buffer and handed back whole after each record: a
      // list of small allocations and frees per record cost more than the
      // parse itself.
      alignas(16) unsigned char buf[32768];
      boost::json::monotonic_resource mr(buf, sizeof buf);
      const size_t to = std::min(items_.size(), (k + 1) * kSlice);
      out->rows.reserve(to - k * kSlice);
      out->raws.reserve(to - k * kSlice);
      for (size_t i = k * kSlice; i < to; ++i) {
        {
          std::optional<Val> v = ParseAny(items_[i], boost::json::storage_ptr(&mr));
          if (!v) return false;
          if (v->is_object()) {
            if (std::optional<ProductRow> r = ProductRowOf(site_, v->as_object(), items_[i])) {
              out->rows.push_back(std::move(*r));
              out->raws.push_back(raws_.empty() ? RecordHash(items_[i]) : raws_[i]);
            }
          }
        }
        mr.release();
      }
      return true;
    } catch (const std::exception&) {  // no memory for the rows
      return false;
    }
  }

  void work() {
    for (;;) {
      size_t k, spentFrom, spentTo;
      {
        MutexLock l(mu_);
        // taken_ moves without mu_ and without a wake (see take).
        while (!stop_ && claimed_ < slices_.size() &&
               claimed_ >= taken_.load(std::memory_order_acquire) + kAhead) {
          room_.WaitFor(mu_, kLookEvery);
        }
        spentFrom = released_;
        spentTo = released_ = taken_.load(std::memory_order_acquire);
        if (stop_ || claimed_ == slices_.size()) return;
        k = claimed_++;
      }
      for (size_t j = spentFrom; j < spentTo; ++j) {
        std::vector<ProductRow>().swap(slices_[j].rows);
        std::vector<uint64_t>().swap(slices_[j].raws);
      }
      decodeClaimed(k);
    }
  }

  const std::string site_;
  std::vector<std::string_view> items_;  // the records still to decode, after Known
  std::vector<uint64_t> raws_;           // their RecordHash when Known computed it
  std::vector<Slice> slices_;            // sized once by start; see Slice
  std::vector<std::thread> workers_;
  size_t next_ = 0;  // the caller's: the next slice Next hands out
  bool failed_ = false;

  Mutex mu_;
  CondVar ready_;  // a slice is done
  CondVar room_;   // stop; the waits for room time out instead (see take)
  size_t claimed_ MV_GUARDED_BY(mu_) = 0;   // slices [0, claimed_) are taken by a thread
  std::atomic<size_t> taken_{0};            // the slice the store works on
  size_t released_ MV_GUARDED_BY(mu_) = 0;  // slices [0, released_) are released
  bool stop_ MV_GUARDED_BY(mu_) = false;
};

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
  serverTimeWrite(jInt(answer, "server_time"), a.writes);
  return a;
}

// rows, when given, are the rows of the answer's product list, decoded
// apart, in place of a.rows.
AppliedPull applyArgs(Store& st, std::string_view site, const PullArgs& a,
                      std::optional<uint64_t> marksSeen, PullRows* rows = nullptr) {
  const std::vector<std::string>* ids = a.withIDs ? &a.ids : nullptr;
  const Arr* cats = a.withCats ? &a.cats : nullptr;
  PullApplied r = rows ? st.ApplyPull(site, *rows, ids, cats, a.pairs, marksSeen, a.writes)
                       : st.ApplyPull(site, a.rows, ids, cats, a.pairs, marksSeen, a.writes);
  return AppliedPull{PullChange{r.Changed, r.Deleted, r.CategoriesChanged}, r.Err};
}

}  // namespace

AppliedPull ApplyPullBody(Store& st, std::string_view site, const Obj& answer, bool full,
                          int64_t nowMs, std::optional<uint64_t> marksSeen) {
  return applyArgs(st, site, pullArgs(site, answer, full, nowMs), marksSeen);
}

std::optional<DecodedPull> DecodePull(std::string_view site, std::string_view text,
                                      size_t splitFrom) {
  if (text.size() >= splitFrom) {
    if (std::optional<SplitAnswer> split = splitAnswer(text)) {
      if (std::optional<Obj> rest = ParseJ(split->rest)) {
        return DecodedPull{std::move(*rest),
                           std::make_unique<SlicedRows>(site, std::move(split->items))};
      }
    }
  }
  std::optional<Obj> answer = ParseJ(text);
  if (!answer) return std::nullopt;
  return DecodedPull{std::move(*answer), nullptr};
}

void serverTimeWrite(int64_t t, KVWrites& out) {
  if (t > 0) out.push_back(KVWrite{"server_time", std::to_string(t), true});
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
  // The answer's shift is the server's as of this request: a push or a
  // direct register write stored as a mark before the answer is applied
  // stores a newer one.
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
  std::optional<DecodedPull> decoded;
  if (r->status == 200) decoded = DecodePull(site, r->body);
  if (!decoded || !jBool(decoded->answer, "success")) return out;
  ctx_.setAuthBad(mobile, false);

  const int64_t t = ctx_.clock().NowMs();
  PullArgs args = pullArgs(site, decoded->answer, out.full, t);
  AppliedPull applied = applyArgs(*st, site, args, marksSeen, decoded->rows.get());
  // A record decoded with the merge that turns out not to be JSON makes the
  // whole answer invalid: the merge, the server time with it, was rolled
  // back, as for any answer that does not decode.
  if (decoded->rows && decoded->rows->Invalid()) return out;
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
