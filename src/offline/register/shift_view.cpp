// The shift as the register sees it in the local store, and the remembered
// server state it is computed from.
//
// The ledger is rebuilt on every request from the stored server shift and the
// pending rows, so it never drifts from what the push will send. Parsing every
// pending row's JSON on every sale made a sale's cost grow with the queue (a
// shop can sell offline all day), so each row is parsed once and kept by its
// client reference while it is pending, and the fold resumes from the last
// call when the queue has only grown behind the rows it already folded. A
// kept row is used only while everything the ledger reads of it is unchanged,
// so the result is always that of a full rebuild.
#include "offline/register/shift_view.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "offline/base/mutex.h"

namespace mv {

namespace {

// The stored server shift in its text form ("" and "null" mean none).
std::optional<Obj> shiftOfText(std::string_view text) {
  if (text.empty() || text == "null") return std::nullopt;
  return ParseJ(text);
}

// One pending row as it was parsed, with what it was parsed from: a row is
// only reused while everything the ledger reads of it is unchanged.
struct ParsedRow {
  std::string data;  // the row's data text
  PendingOp op;
  SaleSums sums;        // of a sale
  uint64_t seenIn = 0;  // the last fold that found the row pending

  bool Matches(const OutboxRow& r) const {
    return op.Kind == r.Kind && op.At == r.At && op.By == r.By && op.ShiftRef == r.ShiftRef &&
           data == r.Data;
  }
};

// What one shop's ledger was last built from, and the fold it gave.
struct ShopLedger {
  std::unordered_map<std::string, ParsedRow> rows;  // by client reference
  uint64_t fold = 0;                                // folds so far
  bool valid = false;                               // the fields below describe `state`
  // The store's pending version read just before the queue below was, when
  // the store reports one and the queue was not empty.
  std::optional<uint64_t> version;
  std::string serverText;
  int64_t lastNumber = 0;
  std::vector<std::string> refs;  // the queue `state` was folded from, in order
  LedgerState state;
};

// Parsed rows and folds of every store and shop of the process.
class LedgerMemo {
 public:
  // Gives the view to `use` when the queue is known not to have changed
  // since the last fold (same pending version); false when the queue must be
  // read.
  bool Reuse(const std::string& key, uint64_t version, const std::string& serverText, int64_t last,
             const ShiftViewUse& use) MV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto it = shops_.find(key);
    if (it == shops_.end()) return false;
    ShopLedger& s = it->second;
    if (!s.valid || s.version != version) return false;
    if (s.serverText != serverText || s.lastNumber != last) {
      // Same queue on a new starting point: fold the kept rows again.
      s.valid = false;
      s.state = LedgerStart(shiftOfText(serverText), last);
      for (const std::string& ref : s.refs) {
        const ParsedRow& p = s.rows.at(ref);
        LedgerStep(s.state, p.op, &p.sums);
      }
      s.serverText = serverText;
      s.lastNumber = last;
      s.valid = true;
    }
    use(s.state.view);
    return true;
  }

  // Folds `queue` (read after `version`), from the last fold when it only
  // grew behind it, and gives the view to `use`.
  void Fold(const std::string& key, std::optional<uint64_t> version, const std::string& serverText,
            int64_t last, const std::vector<OutboxRow>& queue, const ShiftViewUse& use)
      MV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    ShopLedger& s = shops_[key];
    uint64_t fold = ++s.fold;
    bool resume = s.valid && s.serverText == serverText && s.lastNumber == last &&
                  s.refs.size() <= queue.size();
    std::vector<const ParsedRow*> ops;
    ops.reserve(queue.size());
    for (size_t i = 0; i < queue.size(); ++i) {
      const OutboxRow& r = queue[i];
      auto [it, fresh] = s.rows.try_emplace(r.ClientRef);
      ParsedRow& p = it->second;
      if (fresh || !p.Matches(r)) {
        // A reference that comes back with other contents cannot have been
        // folded the way it reads now.
        if (!fresh) resume = false;
        p.data = r.Data;
        p.op = r.Op();
        p.sums = p.op.Kind == "sale" ? SaleSumsOf(p.op.Data) : SaleSums();
      }
      p.seenIn = fold;
      if (resume && i < s.refs.size() && s.refs[i] != r.ClientRef) resume = false;
      ops.push_back(&p);
    }
    // Rows that left pending are forgotten (nodes of the others stay put).
    if (s.rows.size() > queue.size())
      std::erase_if(s.rows, [fold](const auto& kv) { return kv.second.seenIn != fold; });

    size_t from = resume ? s.refs.size() : 0;
    s.valid = false;  // until the fold below has completed
    if (!resume) {
      s.state = LedgerStart(shiftOfText(serverText), last);
      s.refs.clear();
    }
    for (size_t i = from; i < ops.size(); ++i) {
      LedgerStep(s.state, ops[i]->op, &ops[i]->sums);
      s.refs.push_back(queue[i].ClientRef);
    }
    s.serverText = serverText;
    s.lastNumber = last;
    // An empty list is cheap to read again, and is also what a failed read
    // gives: it is never taken as current for later calls.
    s.version = queue.empty() ? std::nullopt : version;
    s.valid = true;
    use(s.state.view);
  }

  // `row` was queued while the version moved from `before` to `after`. When
  // that insert was the only change since the last fold, the row is folded
  // on so that the next call need not read the queue.
  void Queued(const std::string& key, const OutboxRow& row, uint64_t before, uint64_t after)
      MV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto it = shops_.find(key);
    if (it == shops_.end()) return;
    ShopLedger& s = it->second;
    if (!s.valid || s.version != before || after != before + 1) return;
    auto [at, fresh] = s.rows.try_emplace(row.ClientRef);
    if (!fresh) {  // cannot be pending twice; start over on the next call
      s.valid = false;
      return;
    }
    ParsedRow& p = at->second;
    p.data = row.Data;
    p.op = row.Op();
    p.sums = p.op.Kind == "sale" ? SaleSumsOf(p.op.Data) : SaleSums();
    p.seenIn = s.fold;
    s.valid = false;
    LedgerStep(s.state, p.op, &p.sums);
    s.refs.push_back(row.ClientRef);
    s.version = after;
    s.valid = true;
  }

 private:
  Mutex mu_;
  std::unordered_map<std::string, ShopLedger> shops_ MV_GUARDED_BY(mu_);  // by store path, shop
};

LedgerMemo& memo() {
  static LedgerMemo* m = new LedgerMemo();  // never destroyed: tasks may run at exit
  return *m;
}

std::string memoKey(Store& st, std::string_view site) {
  std::string key = st.Path();
  key.push_back('\0');
  key += site;
  return key;
}

}  // namespace

// ---------------------------------------------------------------- store readings

bool isServerID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<Obj> serverShift(Store& st, std::string_view site) {
  return shiftOfText(st.Get(site, "shift"));
}

void serverShiftWrites(const Val* value, KVWrites& out) {
  if (!value || !value->is_object()) {
    out.push_back(KVWrite{"shift", "null"});
    return;
  }
  out.push_back(KVWrite{"shift", Text(*value)});
  numberWrite(jInt(value->as_object(), "number"), out);
}

void numberWrite(int64_t n, KVWrites& out) {
  if (n > 0) out.push_back(KVWrite{"last_number", std::to_string(n), true});
}

void answerShiftWrites(std::string_view kind, const Obj& response, KVWrites& out) {
  if (const Val* s = response.if_contains("shift")) serverShiftWrites(s, out);
  if (kind == "shift_close")
    if (const Obj* closed = jObj(response, "closed")) numberWrite(jInt(closed, "number"), out);
}

void saveServerShift(Store& st, std::string_view site, const Val* value,
                     std::optional<uint64_t> marksSeen) {
  KVWrites w;
  serverShiftWrites(value, w);
  st.PutMarked(site, w, marksSeen).IgnoreError();
}

int64_t lastNumber(Store& st, std::string_view site) {
  return kvNumber(st.Get(site, "last_number"));
}

void noteNumber(Store& st, std::string_view site, int64_t n) {
  KVWrites w;
  numberWrite(n, w);
  st.PutAll(site, w).IgnoreError();
}

std::optional<uint64_t> PendingVersionOf(Store& st) {
  if (st.Closed()) return std::nullopt;  // reads give nothing: never reuse for them
  return st.PendingVersion();
}

void withLedger(Store& st, std::string_view site, const ShiftViewUse& use) {
  // The shift and the queue are read as one state of the store: a push
  // answer marks its rows and stores the server's shift in one transaction,
  // and a reading from either side of it would count an operation twice or
  // not at all (a shift opened offline would look closed).
  static const std::vector<std::string_view> kKeys = {"shift", "last_number"};
  std::optional<uint64_t> version;
  std::vector<std::string> kv = st.Snapshot(site, kKeys, &version, nullptr);
  std::string key = memoKey(st, site);
  if (version && memo().Reuse(key, *version, kv[0], kvNumber(kv[1]), use)) return;
  std::vector<OutboxRow> queue;
  kv = st.Snapshot(site, kKeys, &version, &queue);
  memo().Fold(key, version, kv[0], kvNumber(kv[1]), queue, use);
}

ShiftView ledger(Store& st, std::string_view site) {
  ShiftView out;
  withLedger(st, site, [&](const ShiftView& v) { out = v; });
  return out;
}

void NoteQueued(Store& st, const OutboxRow& row, std::optional<uint64_t> before,
                std::optional<uint64_t> after) {
  if (!before || !after) return;
  memo().Queued(memoKey(st, row.SiteID), row, *before, *after);
}

Obj vatFields(Store& st, std::string_view site, Obj answer) {
  std::optional<Obj> vat = ParseJ(st.Get(site, "vat"));
  if (!vat) return answer;
  answer["vat_enabled"] = jBool(*vat, "enabled");
  const Val* rate = vat->if_contains("rate");
  answer["vat_rate"] = rate ? *rate : Val(int64_t{0});
  answer["vat_trn"] = jStr(*vat, "trn");
  return answer;
}

Obj withLocal(Store& st, std::string_view site, Obj answer) {
  ShiftView v = ledger(st, site);
  std::string curID = v.current ? jStr(*v.current, "id") : "";
  const Arr* given = jArr(answer, "shifts");
  std::vector<std::string> ids;
  if (given)
    for (const Val& e : *given)
      if (e.is_object()) ids.push_back(jStr(e.as_object(), "id"));
  auto listed = [&](const std::optional<Obj>& s) {
    if (!s) return true;
    std::string id = jStr(*s, "id");
    for (const std::string& i : ids)
      if (i == id) return true;
    return false;
  };
  Arr out;
  if (!listed(v.current)) out.push_back(*v.current);
  if (!listed(v.closed)) out.push_back(*v.closed);
  if (given)
    for (const Val& e : *given) {
      if (!e.is_object()) continue;
      if (v.current && jStr(e.as_object(), "id") == curID)
        out.push_back(*v.current);
      else
        out.push_back(e);
    }
  int64_t n = static_cast<int64_t>(out.size());
  answer["shifts"] = std::move(out);
  if (jInt(answer, "total") < n) answer["total"] = n;
  return answer;
}

}  // namespace mv
