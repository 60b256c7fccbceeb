// What an offline sale at the register costs: a POST /pos-order through
// Handle with the host offline, against the bare database work it cannot
// avoid (one INSERT and its COMMIT with the store's pragmas), and with a long
// queue of pending rows (a shop that has sold offline all day) against an
// empty one.
//
// Figures: sale_offline_vs_bare_ratio (target <= 2) and
// sale_offline_10k_pending_ratio (target <= 3), plus the times behind them.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "figures.h"
#include "offline/base/json.h"
#include "offline/engine/engine.h"
#include "offline/register/ledger.h"
#include "offline/store/store.h"

namespace {

const std::string kSite = "0123456789abcdef01234567";
const std::string kOrderPath = "/api/store/" + kSite + "/pos-order";
const std::string kSale =
    R"({"items":[{"product_id":"P1","qty":2,"price":1200,"name":"Green tea"},)"
    R"({"product_id":"P2","qty":1,"price":300,"name":"Cup","size":"L"}],"pay":"cash","discount":100})";

class OfflineHost : public mv::Host {
 public:
  explicit OfflineHost(std::string mobile) : mobile_(std::move(mobile)) {}
  bool Usable() override { return false; }
  std::string Mobile() override { return mobile_; }
  std::string Name() override { return "Sara"; }
  mv::Result<mv::Answer> Call(std::string_view, std::string_view, std::string_view,
                              std::chrono::milliseconds) override {
    return mv::Error(mv::Code::kUnavailable, "offline");
  }

 private:
  const std::string mobile_;  // one database per account: each register its own
};

std::string tempDir() { return mvbench::TempDir("mvbench"); }
using mvbench::Exec;

// A raw connection to a store file, with the store's own settings.
sqlite3* rawOpen(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 10000);
  Exec(db, "PRAGMA journal_mode = WAL");
  Exec(db, "PRAGMA synchronous = FULL");
  return db;
}

const char* kInsert =
    "INSERT INTO outbox(client_ref, site_id, kind, data, shift_ref, at, by, created_at, status, "
    "attempts, next_at, local_number, server_id, message, done_at, seq, server_seen) "
    "VALUES(?, ?, ?, ?, 'shift-1', 1750000000000, 'Sara', 1750000000000, ?, 0, 0, '', '', '', 0, "
    "(SELECT COALESCE(MAX(seq), 0) + 1 FROM outbox), 0)";

void bindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// `n` register rows of the shop in one transaction: mostly sales, some cash.
void queueRows(const std::string& path, int n, const char* status) {
  sqlite3* db = rawOpen(path);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &s, nullptr) != SQLITE_OK) std::abort();
  Exec(db, "BEGIN IMMEDIATE");
  for (int i = 0; i < n; ++i) {
    bool cash = i % 5 == 4;
    bindText(s, 1, std::string(status) + "-row-" + std::to_string(i));
    bindText(s, 2, kSite);
    bindText(s, 3, cash ? "cash" : "sale");
    bindText(s, 4, cash ? R"({"amount":12.5,"type":"in","kind":"float","note":"change"})" : kSale);
    bindText(s, 5, status);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// An engine over a fresh store whose shop has an open server shift and
// `pending` queued rows.
struct Register {
  explicit Register(int pending) : host("0912" + std::to_string(++made)), dir(tempDir()) {
    engine = std::make_unique<mv::Engine>(host, dir, "");
    mv::StorePtr st = engine->store();
    if (!st) std::abort();
    if (!st->Put(kSite, "shift",
                 R"({"id":"abcdefabcdefabcdefabcdef","number":3,"status":"open",)"
                 R"("opening":100,"expected":100,"entries":[]})")
             .ok())
      std::abort();
    if (pending > 0) queueRows(st->Path(), pending, "pending");
    // The first answer reads the queue as it is; the figures are about the
    // sales after it.
    sale();
  }
  ~Register() {
    engine.reset();
    mv::CloseAll();  // also closes the other registers' stores: only at the end of a case
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void sale() {
    mv::Answer a = engine->Handle("POST", kOrderPath, kSale, "en");
    if (a.status != 200) {
      std::fprintf(stderr, "sale answered %d %s\n", a.status, a.body.c_str());
      std::abort();
    }
    lastRef = mv::jStr(*mv::ParseJ(a.body), "client_ref");
  }

  static inline int made = 0;
  OfflineHost host;
  std::string dir;
  std::unique_ptr<mv::Engine> engine;
  std::string lastRef;
};

// The bare database work of a sale: one INSERT of the same row and its
// COMMIT, on a file with the store's schema, indexes and pragmas.
struct BareInsert {
  BareInsert() : dir(tempDir()) {
    std::string path = dir + "/bare.db";
    {
      auto st = mv::openAt(path);
      if (!st.ok()) std::abort();
    }
    db = rawOpen(path);
    if (sqlite3_prepare_v2(db, kInsert, -1, &s, nullptr) != SQLITE_OK) std::abort();
  }
  ~BareInsert() {
    sqlite3_finalize(s);
    sqlite3_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void insert() {
    Exec(db, "BEGIN IMMEDIATE");
    bindText(s, 1, "bare-" + std::to_string(n++));
    bindText(s, 2, kSite);
    bindText(s, 3, "sale");
    bindText(s, 4, kSale);
    bindText(s, 5, "pending");
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
    Exec(db, "COMMIT");
  }
  std::string dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  int n = 0;
};

template <class F>
double timedMs(F f) {
  auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A commit's cost swings widely with what else the disk is doing, so the
// three are measured in turn within each iteration and compared by median:
// a bare insert; a sale with an empty queue (its row is marked sent,
// untimed, so the queue stays empty); a sale behind 10,000 pending rows
// (each sale adds one more, as during a day offline).
void BM_Sale(benchmark::State& state) {
  BareInsert bare;
  Register empty(0), full(10000);
  mv::StorePtr emptyStore = empty.engine->store();
  std::vector<double> b, e, f;
  for (auto _ : state) {
    b.push_back(timedMs([&] { bare.insert(); }));
    e.push_back(timedMs([&] { empty.sale(); }));
    emptyStore->MarkDone(empty.lastRef, "x", 1);
    f.push_back(timedMs([&] { full.sale(); }));
  }
  state.counters["bare_ms"] = median(b);
  state.counters["empty_ms"] = median(e);
  state.counters["full_ms"] = median(f);
}
BENCHMARK(BM_Sale)->Unit(benchmark::kMillisecond)->Iterations(300);

// The same queue, but every sale's row is sent before the next sale, so the
// queue changes behind the fold each time: the whole queue is read and
// folded again (its rows are not parsed again).
void BM_SaleOffline10kPendingSent(benchmark::State& state) {
  Register r(10000);
  mv::StorePtr st = r.engine->store();
  for (auto _ : state) {
    r.sale();
    state.PauseTiming();
    st->MarkDone(r.lastRef, "x", 1);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaleOffline10kPendingSent)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fold alone over 10,000 parsed operations: what a sale costs on top of
// reading the queue when the queue changed behind the previous fold.
void BM_ApplyLedger10k(benchmark::State& state) {
  std::vector<mv::PendingOp> ops;
  for (int i = 0; i < 10000; ++i) {
    bool cash = i % 5 == 4;
    mv::OutboxRow r;
    r.ClientRef = "row-" + std::to_string(i);
    r.Kind = cash ? "cash" : "sale";
    r.Data = cash ? R"({"amount":12.5,"type":"in","kind":"float","note":"change"})" : kSale;
    ops.push_back(r.Op());
  }
  std::optional<mv::Obj> server = mv::ParseJ(R"({"id":"s","number":3,"status":"open"})");
  std::vector<mv::SaleSums> sums;
  for (const mv::PendingOp& op : ops) sums.push_back(mv::SaleSumsOf(op.Data));
  for (auto _ : state) {
    mv::LedgerState st = mv::LedgerStart(server, 0);
    for (size_t i = 0; i < ops.size(); ++i) mv::LedgerStep(st, ops[i], &sums[i]);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ApplyLedger10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mvbench::Times t = mvbench::RunAll(argc, argv);
  auto counter = [&](const std::string& c) {
    for (const auto& [k, v] : t)
      if (k.rfind("BM_Sale/", 0) == 0 && k.size() > c.size() &&
          k.compare(k.size() - c.size() - 1, std::string::npos, "/" + c) == 0)
        return v;
    return 0.0;
  };
  double bare = counter("bare_ms"), empty = counter("empty_ms"), full = counter("full_ms");
  mvbench::Figure("bare_insert_commit_ms", bare, "ms");
  mvbench::Figure("sale_offline_ms", empty, "ms");
  mvbench::Figure("sale_offline_10k_pending_ms", full, "ms");
  mvbench::Figure("sale_offline_10k_pending_sent_each_ms",
                  t["BM_SaleOffline10kPendingSent/real_time"], "ms");
  mvbench::Figure("ledger_fold_10k_ms", t["BM_ApplyLedger10k/real_time"], "ms");
  if (bare > 0) mvbench::Figure("sale_offline_vs_bare_ratio", empty / bare, "x");
  if (empty > 0) mvbench::Figure("sale_offline_10k_pending_ratio", full / empty, "x");
  return 0;
}
