// The local store against bare SQLite doing the same writes with the same
// pragmas (WAL, synchronous FULL), the register's search and the pull on a
// catalogue of 50,000 products, and the UI thread's store reads while a pull
// holds the writer.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "figures.h"
#include "offline/engine/engine.h"
#include "offline/store/store.h"

namespace {

// Divisible by 100, so that changing each hundredth record changes exactly 500 of them;
// BM_ApplyPullOnePercent fails on any other count.
constexpr int kProducts = 50000;
const char* const kSite = "65a1b2c3d4e5f60718293a4b";

// The folder is made on the first call and shared by the databases of all the cases here; main
// removes it at the end.
std::string tempFolder() {
  static const std::string dir = mvbench::TempDir("mvstorebench");
  return dir;
}

// The benchmark library may call a case several times while it looks for an iteration count, so
// each call must start from an empty file. The -wal and -shm files belong to the old database and
// have to go with it, or SQLite would meet the old log beside a new file. Removing a file that
// does not exist is no error.
std::shared_ptr<mv::Store> openFresh(const std::string& name) {
  std::string path = tempFolder() + "/" + name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto s = mv::openAt(path);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.status().message().c_str());
    std::abort();
  }
  return *s;
}

// A raw connection with the store's pragmas on a file whose tables the store
// made, so both sides write into the same schema.
sqlite3* openBare(const std::string& name) {
  // The store is opened only to create its tables and is dropped at once. The caller owns the raw
  // connection and closes it.
  std::string path = tempFolder() + "/" + name;
  { openFresh(name); }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // SQLite keeps WAL mode in the file, but busy_timeout and synchronous belong to the connection,
  // so they must be set on each raw one for its commits to cost what the store's do.
  sqlite3_exec(db,
               "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL; "
               "PRAGMA synchronous = FULL",
               nullptr, nullptr, nullptr);
  return db;
}

// Server records as a shop's catalogue has them: Persian and Latin names,
// codes, short codes, categories, stock and times.
const std::vector<mv::ProductRow>& catalogue() {
  // Built once on first use and handed out by reference. The fixed seed gives each run of the same
  // build the same records, so figures can be compared between runs.
  static const std::vector<mv::ProductRow> rows = [] {
    std::mt19937 rng(11);
    const char* words[] = {"شیر",  "نان",   "پنیر",   "ماست",   "چای", "قهوه", "برنج", "روغن",
                           "Milk", "Bread", "Cheese", "Coffee", "Tea", "Rice", "Oil",  "Sugar"};
    std::vector<mv::ProductRow> out;
    for (int i = 0; i < kProducts; ++i) {
      mv::Obj p;
      p["id"] = "p" + std::to_string(1000000 + i);
      p["name"] = std::string(words[rng() % 16]) + " " + words[rng() % 16] + " " +
                  std::to_string(rng() % 1000) + " گرم";
      // Codes run from A100000 to A149999 without repeats, so the search for A142857 has one
      // product to find, i = 42857.
      p["code"] = "A" + std::to_string(100000 + i);
      // Short codes repeat after 9,000 products: 4321 falls on i = 3321, 12321, 21321, 30321,
      // 39321 and 48321, six products.
      p["shortCode"] = std::to_string(i % 9000 + 1000);
      p["categoryId"] = "c" + std::to_string(rng() % 40);
      p["subcategoryId"] = "s" + std::to_string(rng() % 200);
      p["price"] = static_cast<double>((rng() % 5000) * 1000);
      // The cast comes before the subtraction because rng() is unsigned: a draw of 5 must become
      // -15, not wrap to a huge number. Stock ranges from -20 to 479.
      p["quantity"] = static_cast<double>(static_cast<int>(rng() % 500) - 20);
      // Months 01 to 09 and days 10 to 19, so each draw of one digit gives a valid date of fixed
      // width.
      p["createdAt"] = "2024-0" + std::to_string(rng() % 9 + 1) + "-1" +
                       std::to_string(rng() % 10) + "T10:00:00Z";
      p["updatedAt"] = "2025-01-0" + std::to_string(rng() % 9 + 1) + "T10:00:00.5Z";
      p["image"] = "/static/img/" + std::to_string(rng()) + ".webp";
      p["description"] = "کیفیت عالی, fresh " + std::to_string(rng());
      p["active"] = true;
      out.push_back(*mv::ProductRowOf(kSite, p));
    }
    return out;
  }();
  return rows;
}

// The catalogue with 1% of the records changed.
const std::vector<mv::ProductRow>& catalogueChanged() {
  static const std::vector<mv::ProductRow> rows = [] {
    std::vector<mv::ProductRow> out = catalogue();
    // The text goes in right after the opening brace, turning {"id":... into
    // {"edited":true,"id":... . Its trailing comma is valid only because the object already has
    // fields. Rows 0, 100, ... 49900 change, and only in Json; their other columns stay as in
    // catalogue().
    for (size_t i = 0; i < out.size(); i += 100) out[i].Json.insert(1, R"("edited":true,)");
    return out;
  }();
  return rows;
}

// The number sets the reference, the local number and the times, so callers pass a new one for
// each row of an outbox. The same number gives the same row, which lets both sides of a comparison
// write equal data.
mv::OutboxRow saleRow(int64_t n) {
  mv::OutboxRow r;
  r.ClientRef = "ref-" + std::to_string(n);
  r.SiteID = kSite;
  r.Kind = "sale";
  r.Data = R"({"items":[{"id":"p1000001","qty":2,"price":125000}],"total":250000,"paid":250000})";
  r.ShiftRef = "shift-1";
  r.At = 1700000000000 + n;
  r.By = "Sara";
  r.CreatedAt = r.At;
  r.LocalNumber = "L" + std::to_string(n);
  return r;
}

using Clock = std::chrono::steady_clock;

// Microseconds; callers that report milliseconds divide by 1000.
double since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Both sides of a ratio run in the same loop, one after the other, so that
// the machine's other load and the disk's moods fall on both alike.
void reportPair(benchmark::State& state, double storeUs, double bareUs) {
  // The arguments are sums over the whole loop, and kAvgIterations divides them by the iteration
  // count: 3000 us over 10 iterations is reported as 300.
  state.counters["store_us"] = benchmark::Counter(storeUs, benchmark::Counter::kAvgIterations);
  state.counters["bare_us"] = benchmark::Counter(bareUs, benchmark::Counter::kAvgIterations);
}

// InsertOp (its own commit) against a prepared INSERT in autocommit, on
// outboxes that already hold `range(0)` rows (weeks of finished sales).
void BM_InsertOpVsBare(benchmark::State& state) {
  const int64_t prefill = state.range(0);
  auto s = openFresh("insert.db");
  sqlite3* db = openBare("bare_insert.db");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO outbox(client_ref, site_id, kind, data, shift_ref, at, by, "
                     "created_at, status, attempts, next_at, local_number, server_id, message, "
                     "done_at, seq, server_seen) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 'pending', 0, 0, "
                     "?, '', '', 0, ?, 0)",
                     -1, &st, nullptr);
  // The number of the last row written, shared by both sides. After a prefill of 20,000 the first
  // timed row is 20001, so no reference is used twice.
  int64_t n = 0;
  // The row is built inside the call because the store's timed call builds one too. SQLITE_STATIC
  // makes SQLite keep the pointers without copying; r lives past the step, and each call binds all
  // ten values again before the next one.
  auto bare = [&](int64_t k) {
    mv::OutboxRow r = saleRow(k);
    sqlite3_bind_text(st, 1, r.ClientRef.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, r.SiteID.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, r.Kind.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, r.Data.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, r.ShiftRef.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, r.At);
    sqlite3_bind_text(st, 7, r.By.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 8, r.CreatedAt);
    sqlite3_bind_text(st, 9, r.LocalNumber.c_str(), -1, SQLITE_STATIC);
    // seq comes from the counter, so the bare side pays for no lookup of the last one.
    sqlite3_bind_int64(st, 10, k);
    int rc = sqlite3_step(st);
    // A statement must be reset before it can be bound again, so this happens on failure too; the
    // step's own result is kept in rc.
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  };
  if (prefill > 0) {
    // One transaction for the whole prefill, or each of the 20,000 rows would wait for its own
    // synced commit.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (; n < prefill; ++n) bare(n + 1);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "UPDATE outbox SET status = 'done', done_at = 1", nullptr, nullptr, nullptr);
    // Moves all that is still in the WAL into the main file. The copy below takes only the .db
    // file and would miss those rows otherwise.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    // The store lets go of its file before it is overwritten and is opened again on the copy, so
    // both sides begin with the same finished rows.
    s.reset();
    std::filesystem::copy_file(tempFolder() + "/bare_insert.db", tempFolder() + "/insert.db",
                               std::filesystem::copy_options::overwrite_existing);
    s = *mv::openAt(tempFolder() + "/insert.db");
  }
  double storeUs = 0, bareUs = 0;
  for (auto _ : state) {
    ++n;
    auto t = Clock::now();
    if (!s->InsertOp(saleRow(n)).ok()) state.SkipWithError("insert failed");
    storeUs += since(t);
    t = Clock::now();
    if (!bare(n)) state.SkipWithError("bare insert failed");
    bareUs += since(t);
  }
  reportPair(state, storeUs, bareUs);
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
}
// Real time, because a commit mostly waits for the disk and CPU time would not show it. The
// argument and the suffix become part of the name, as in BM_InsertOpVsBare/0/real_time, which main
// looks up.
BENCHMARK(BM_InsertOpVsBare)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Loaded once and shared by the search cases and the LIKE scan, so both work on the same rows.
// Cases that pull again use files of their own.
std::shared_ptr<mv::Store> loadedStore() {
  static std::shared_ptr<mv::Store> s = [] {
    auto st = openFresh("search.db");
    if (!st->ApplyPull(kSite, catalogue(), nullptr, nullptr, {}).Err.ok()) std::abort();
    return st;
  }();
  return s;
}

// Declared here because the cases below use it before its definition.
double median(std::vector<double> v);

// Each search is timed on its own and the median reported: a till's
// cashier feels the typical keystroke, and a stray slow one from the
// machine's other load should not move the figure.
void searchCase(benchmark::State& state, const char* q, int64_t offset) {
  auto s = loadedStore();
  // Normalised once, outside the timed part, so the times hold SearchBy alone.
  std::string nq = mv::NormalizeSearch(q);
  int64_t total = 0;
  std::vector<double> times;
  for (auto _ : state) {
    auto t = Clock::now();
    mv::ProductPage p = s->SearchBy(kSite, nq, "", "", "", 50, offset);
    times.push_back(since(t) / 1000);
    total = p.Total;
    benchmark::DoNotOptimize(p);
  }
  state.counters["matches"] = static_cast<double>(total);
  state.counters["median_ms"] = median(times);
  state.counters["index_bytes"] = static_cast<double>(s->SearchIndexBytesForTesting(kSite));
}
// The second argument becomes the name, searchCase/q1, by which main's table finds the result; the
// two must be changed together, since a missing key reads as 0.
BENCHMARK_CAPTURE(searchCase, q1, "a", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchCase, q1fa, "ش", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchCase, q2, "Te", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchCase, q2fa, "پن", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchCase, q3, "Tea", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchCase, q3fa, "پنی", 0)->Unit(benchmark::kMillisecond);
// Eight characters, while the codes have seven: no name or code in the catalogue contains it.
BENCHMARK_CAPTURE(searchCase, q8, "A1234567", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchCase, code, "A142857", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchCase, short_code, "#4321", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchCase, empty, "", 0)->Unit(benchmark::kMillisecond);
// A page deep in the unfiltered list of 50,000, to show what the offset costs.
BENCHMARK_CAPTURE(searchCase, empty24000, "", 24000)->Unit(benchmark::kMillisecond);

// The first search after a pull that changed 1% of a searched shop's
// products, and that pull, which builds the shop's index again.
void BM_SearchAfterPull(benchmark::State& state) {
  auto s = openFresh("search_pull.db");
  if (!s->ApplyPull(kSite, catalogue(), nullptr, nullptr, {}).Err.ok()) std::abort();
  // Pulls alternate between the two catalogues. Sending the same one twice would change nothing
  // the second time, and the search would no longer follow a real change.
  bool flip = false;
  std::vector<double> times, pulls;
  // A search before the loop makes this a searched shop, so that already the first pull has an
  // index to build again.
  benchmark::DoNotOptimize(s->SearchBy(kSite, "Tea", "", "", "", 50, 0));
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    // The pull is kept out of the benchmark's own time but measured by this clock, and reported
    // apart as pull_ms.
    auto p = Clock::now();
    if (!s->ApplyPull(kSite, flip ? catalogueChanged() : catalogue(), nullptr, nullptr, {})
             .Err.ok()) {
      state.SkipWithError("pull failed");
    }
    pulls.push_back(since(p) / 1000);
    state.ResumeTiming();
    auto t = Clock::now();
    benchmark::DoNotOptimize(s->SearchBy(kSite, "Tea", "", "", "", 50, 0));
    times.push_back(since(t) / 1000);
  }
  state.counters["median_ms"] = median(times);
  state.counters["pull_ms"] = median(pulls);
}
BENCHMARK(BM_SearchAfterPull)->Unit(benchmark::kMillisecond);

// What the searches are measured against: SQLite counting the name and code
// LIKE matches of the same table, on a connection of its own.
void BM_LikeScan(benchmark::State& state) {
  // Besides giving the path, this makes sure the file exists and is filled before the read-only
  // connection opens it.
  auto s = loadedStore();
  sqlite3* db = nullptr;
  sqlite3_open_v2(s->Path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT COUNT(*) FROM products WHERE site_id = ? AND "
                     "(name LIKE '%' || ? || '%' ESCAPE '\\' OR code LIKE '%' || ? || '%' "
                     "ESCAPE '\\')",
                     -1, &st, nullptr);
  std::vector<double> times;
  int64_t total = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    sqlite3_bind_text(st, 1, kSite, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "Tea", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "Tea", -1, SQLITE_STATIC);
    // COUNT(*) gives a single row, so the whole scan is done when the first step returns. The
    // reset below ends the read and frees the statement for the next binding.
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("scan failed");
    total = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    times.push_back(since(t) / 1000);
  }
  state.counters["matches"] = static_cast<double>(total);
  state.counters["median_ms"] = median(times);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_LikeScan)->Unit(benchmark::kMillisecond);

void BM_ApplyPullFirst(benchmark::State& state) {
  auto s = openFresh("pull_first.db");
  std::vector<std::string> none;
  for (auto _ : state) {
    state.PauseTiming();
    // No rows and an empty list, not a null one, clears the shop, untimed, so that each timed pull
    // inserts all the products again.
    if (!s->ApplyPull(kSite, {}, &none, nullptr, {}).Err.ok()) state.SkipWithError("clear");
    state.ResumeTiming();
    if (!s->ApplyPull(kSite, catalogue(), nullptr, nullptr, {}).Err.ok()) {
      state.SkipWithError("pull failed");
    }
  }
}
BENCHMARK(BM_ApplyPullFirst)->Unit(benchmark::kMillisecond);

void BM_ApplyPullUnchanged(benchmark::State& state) {
  auto s = openFresh("pull_same.db");
  if (!s->ApplyPull(kSite, catalogue(), nullptr, nullptr, {}).Err.ok()) std::abort();
  for (auto _ : state) {
    mv::PullApplied a = s->ApplyPull(kSite, catalogue(), nullptr, nullptr, {});
    // A changed row would mean that writes were timed, not the comparison of 50,000 equal records.
    if (!a.Err.ok() || a.Changed != 0) state.SkipWithError("unexpected change");
  }
}
BENCHMARK(BM_ApplyPullUnchanged)->Unit(benchmark::kMillisecond);

void BM_ApplyPullOnePercent(benchmark::State& state) {
  auto s = openFresh("pull_1pct.db");
  if (!s->ApplyPull(kSite, catalogue(), nullptr, nullptr, {}).Err.ok()) std::abort();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    mv::PullApplied a =
        s->ApplyPull(kSite, flip ? catalogueChanged() : catalogue(), nullptr, nullptr, {});
    // 50,000 / 100 = 500, the rows catalogueChanged() edits. Flipping between the catalogues keeps
    // the count the same in both directions.
    if (!a.Err.ok() || a.Changed != kProducts / 100) state.SkipWithError("unexpected count");
  }
}
BENCHMARK(BM_ApplyPullOnePercent)->Unit(benchmark::kMillisecond);

const std::string& body6MiB() {
  static const std::string b = [] {
    std::string s = R"({"success":true,"items":[)";
    while (s.size() < (6u << 20)) s += R"({"id":"p1000001","name":"چای Tea 100 گرم","qty":3},)";
    // The loop ends on an entry's comma, which becomes the closing bracket, so the body is valid
    // JSON. It exceeds 6 MiB (6,291,456 bytes) by less than one entry, plus the final brace.
    s.back() = ']';
    return s + "}";
  }();
  return b;
}

// A 6 MiB CachePut with its pruning (each put evicts the path's oldest
// entry) against a bare upsert in autocommit over a table of the same size.
void BM_CachePutVsBare6MiB(benchmark::State& state) {
  auto s = openFresh("cache.db");
  sqlite3* db = openBare("bare_cache.db");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO cache(site_id, k, path, v, at) VALUES(?, ?, ?, ?, ?) "
                     "ON CONFLICT(site_id, k) DO UPDATE SET v = excluded.v, at = excluded.at, "
                     "path = excluded.path",
                     -1, &st, nullptr);
  const std::string& body = body6MiB();
  auto bare = [&](int64_t n) {
    // Keys wrap at 30, so the bare table stays at 30 rows: n = 30 writes k0 again and takes the
    // update branch of the upsert.
    std::string k = "k" + std::to_string(n % 30);
    sqlite3_bind_text(st, 1, kSite, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, "/api/x", -1, SQLITE_STATIC);
    // The body is static and outlives the statement, so SQLite need not copy 6 MiB; the key above
    // is a local string and is copied.
    sqlite3_bind_text64(st, 4, body.data(), body.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(st, 5, n);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  };
  int64_t n = 0;
  // Both sides get 30 entries before the clock starts, so the first timed put already meets a full
  // table.
  for (; n < 30; ++n) {
    s->CachePut(kSite, "k" + std::to_string(n), "/api/x", body, n);
    bare(n);
  }
  double storeUs = 0, bareUs = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    // The key does not wrap here: each put brings a new key with the latest time, so the store has
    // an old entry to evict.
    s->CachePut(kSite, "k" + std::to_string(n), "/api/x", body, n);
    storeUs += since(t);
    t = Clock::now();
    if (!bare(n)) state.SkipWithError("upsert failed");
    bareUs += since(t);
    ++n;
  }
  reportPair(state, storeUs, bareUs);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_CachePutVsBare6MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Online, signed in: WritePlan gets as far as asking whether the shop has
// pending rows.
class OnlineHost : public mv::Host {
 public:
  bool Usable() override { return true; }
  std::string Mobile() override { return "09120000002"; }
  std::string Name() override { return "Bench"; }
  mv::Result<mv::Answer> Call(std::string_view, std::string_view, std::string_view,
                              std::chrono::milliseconds) override {
    return mv::Error(mv::Code::kUnavailable, "not in this benchmark");
  }
};

// Takes a copy, so the caller's samples keep their order, and places only the middle element,
// without a full sort. With an even count it is the upper of the two: 1, 2, 3, 4 gives 3. No
// samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The two store reads the UI thread makes (mvWritePlan with 10,000 rows of
// the shop queued, mvCacheExact of a stored answer), timed one by one while
// another thread runs first pulls of 50,000 products, each a transaction of
// a second or more on the writer.
void BM_UIReadsDuringPull(benchmark::State& state) {
  static OnlineHost host;
  const std::string shop = "/api/store/" + std::string(kSite);
  mv::Engine e(host, tempFolder() + "/ui_offline", "");
  mv::StorePtr st = e.store();
  if (!st) std::abort();
  for (int64_t n = 1; n <= 10000; ++n) {
    if (!st->InsertOp(saleRow(n)).ok()) std::abort();
  }
  e.CachePut(shop + "/orders?page=1", R"({"success":true,"orders":[{"id":"o1"}]})");
  // Checked before anything is timed: an answer other than "queue" would mean that the pending
  // rows were not what decided the plan, and a missing cached answer would time a failed lookup.
  if (e.WritePlan("PUT", shop + "/products/p1") != "queue") std::abort();
  if (!e.CacheGetExact(shop + "/orders?page=1")) std::abort();

  std::vector<double> quietPlan;
  // The same call with no pull running, as the baseline for the figure taken during one.
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(e.WritePlan("PUT", shop + "/products/p1"));
    quietPlan.push_back(since(t) / 1000);
  }
  for (auto _ : state) {
    // pulling is true only while the catalogue is loaded, not while the shop is cleared, so
    // samples begin only against the long write. pulls counts finished rounds.
    std::atomic<bool> pulling{false}, stop{false};
    std::atomic<int> pulls{0};
    std::thread puller([&] {
      std::vector<std::string> none;
      while (!stop.load()) {
        st->ApplyPull(kSite, {}, &none, nullptr, {});
        pulling.store(true);
        st->ApplyPull(kSite, catalogue(), nullptr, nullptr, {});
        pulling.store(false);
        pulls.fetch_add(1);
      }
    });
    std::vector<double> plan, exact;
    while (pulls.load() < 3) {
      if (!pulling.load()) {
        std::this_thread::yield();
        continue;
      }
      // Each call counts when it began while a pull was running, however
      // long it then waited.
      auto t = Clock::now();
      benchmark::DoNotOptimize(e.WritePlan("PUT", shop + "/products/p1"));
      plan.push_back(since(t) / 1000);
      // The first call may have outlasted the pull, so the flag is read again before the second
      // one is timed. This can leave fewer cache samples than plan samples.
      if (pulling.load()) {
        t = Clock::now();
        benchmark::DoNotOptimize(e.CacheGetExact(shop + "/orders?page=1"));
        exact.push_back(since(t) / 1000);
      }
      // A short pause, so that the samples spread over the pull and the reads do not become a
      // constant load of their own.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The puller looks at the flag only between rounds, so a round already begun runs to its end
    // before join returns. The join must come before the locals it uses go out of scope.
    stop.store(true);
    puller.join();
    state.counters["write_plan_ms"] = median(plan);
    state.counters["cache_exact_ms"] = median(exact);
    state.counters["samples"] = static_cast<double>(plan.size());
  }
  state.counters["write_plan_quiet_ms"] = median(quietPlan);
}
BENCHMARK(BM_UIReadsDuringPull)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Built before any case runs, because the cases call these inside timed sections, where the
  // first call would add the cost of making the data.
  catalogue();
  catalogueChanged();
  body6MiB();
  mvbench::Times t = mvbench::RunAll(argc, argv);
  auto ms = [&](const std::string& name) {
    // With repetitions the library adds an entry ending in _median, which is preferred; a single
    // run has only the plain name.
    auto m = t.find(name + "_median");
    return m != t.end() ? m->second : t[name];
  };
  // Rows handed to the pull, not rows changed: 500 ms gives 100,000 rows/s for the unchanged and
  // the 1% pull as well.
  auto perS = [&](const std::string& name) { return kProducts / (ms(name) / 1000.0); };
  // Store time over bare time, from the averages of one loop: 300 us against 150 us gives 2.
  auto ratio = [&](const std::string& name) {
    return t[name + "/store_us"] / t[name + "/bare_us"];
  };
  mvbench::Figure("insert_op_vs_bare_ratio", ratio("BM_InsertOpVsBare/0/real_time"), "x");
  auto med = [&](const std::string& name) { return t[name + "/median_ms"]; };
  const struct {
    const char* figure;
    const char* bench;
  } searches[] = {
      {"search_50k_1char_ms", "searchCase/q1"},
      {"search_50k_1char_fa_ms", "searchCase/q1fa"},
      {"search_50k_2char_ms", "searchCase/q2"},
      {"search_50k_2char_fa_ms", "searchCase/q2fa"},
      {"search_50k_3char_ms", "searchCase/q3"},
      {"search_50k_3char_fa_ms", "searchCase/q3fa"},
      {"search_50k_8char_ms", "searchCase/q8"},
      {"search_50k_code_ms", "searchCase/code"},
      {"search_50k_short_code_ms", "searchCase/short_code"},
      {"search_50k_empty_ms", "searchCase/empty"},
      {"search_50k_empty_offset24000_ms", "searchCase/empty24000"},
  };
  // The slowest median of the whole list is what gets compared with the LIKE scan, so a ratio
  // below 1 holds for each search in it.
  double worst = 0;
  for (const auto& c : searches) {
    mvbench::Figure(c.figure, med(c.bench), "ms");
    worst = std::max(worst, med(c.bench));
  }
  mvbench::Figure("search_50k_first_after_pull_ms", med("BM_SearchAfterPull"), "ms");
  mvbench::Figure("apply_pull_50k_1pct_searched_ms", t["BM_SearchAfterPull/pull_ms"], "ms");
  mvbench::Figure("search_50k_like_scan_ms", med("BM_LikeScan"), "ms");
  mvbench::Figure("search_vs_scan_ratio", worst / med("BM_LikeScan"), "x");
  mvbench::Figure("search_index_50k_mb", t["searchCase/q1/index_bytes"] / 1e6, "MB");
  mvbench::Figure("apply_pull_50k_first_rows_per_s", perS("BM_ApplyPullFirst"), "rows/s");
  mvbench::Figure("apply_pull_50k_unchanged_rows_per_s", perS("BM_ApplyPullUnchanged"), "rows/s");
  mvbench::Figure("apply_pull_50k_1pct_rows_per_s", perS("BM_ApplyPullOnePercent"), "rows/s");
  mvbench::Figure("cache_put_6mib_vs_bare_ratio", ratio("BM_CachePutVsBare6MiB/real_time"), "x");
  // Iterations(1) and UseRealTime() both add to the benchmark's name, so this prefix has to follow
  // its registration.
  const std::string ui = "BM_UIReadsDuringPull/iterations:1/real_time/";
  mvbench::Figure("write_plan_10k_queued_ms", t[ui + "write_plan_quiet_ms"], "ms");
  mvbench::Figure("write_plan_during_pull_ms", t[ui + "write_plan_ms"], "ms");
  mvbench::Figure("cache_get_exact_during_pull_ms", t[ui + "cache_exact_ms"], "ms");
  std::fprintf(stderr, "insert ratio with 20,000 rows in the outbox: %.3g\n",
               ratio("BM_InsertOpVsBare/20000/real_time"));
  std::filesystem::remove_all(tempFolder());
  return 0;
}
