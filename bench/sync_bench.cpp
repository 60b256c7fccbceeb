// What synchronisation costs on our side of the wire: pushing a long outbox
// through a host that answers at once (batching, encoding and marking), and
// a full pull of a large catalogue from the answer's text to committed rows,
// once into an empty catalogue and once more when nothing changed.
//
// The first pull is set against bare SQLite inserting the same rows into the
// same table and indexes with the same settings (WAL, synchronous FULL, the
// page cache a pull's transaction has) in one transaction: what the disk and
// SQLite cannot do faster. Its peak memory is measured in a child process of
// its own, before anything else has raised the process's high-water mark.
//
// Figures: push_10k_ops_per_s (reported), pull_50k_end_to_end_rows_per_s,
// bare_insert_50k_rows_per_s, pull_50k_vs_bare_ratio (target <= 1.25),
// pull_50k_unchanged_rows_per_s (target >= 250,000),
// pull_50k_peak_rss_vs_answer_ratio (target <= 3), and where a first pull's
// time goes (pull_50k_part_*_ms).
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_files.h"
#include "figures.h"
#include "offline/base/json.h"
#include "offline/engine/engine.h"
#include "offline/store/store.h"
#include "offline/sync/pull.h"

namespace {

const std::string kMobile = "09120000009";
constexpr int kOps = 10000;
constexpr int kProducts = 50000;

// Answers pushes with "ok" for every operation and pulls with the given text.
class InstantHost : public mv::Host {
 public:
  bool Usable() override { return true; }
  std::string Mobile() override { return kMobile; }
  std::string Name() override { return "Sara"; }
  mv::Result<mv::Answer> Call(std::string_view method, std::string_view path, std::string_view body,
                              std::chrono::milliseconds) override {
    if (method == "POST" && path.find("/sync/push") != std::string_view::npos) {
      // The references are picked out of the text: the server's own cost is
      // not ours to measure.
      std::string out = R"({"success":true,"server_time":1750000000000,"results":[)";
      const std::string_view key = R"("client_ref":")";
      bool first = true;
      for (size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at)) {
        at += key.size();
        size_t end = body.find('"', at);
        if (!first) out += ',';
        first = false;
        out += R"({"client_ref":")";
        out += body.substr(at, end - at);
        out += R"(","status":"ok","server_id":"s"})";
      }
      return mv::Answer{200, out + "]}"};
    }
    if (method == "GET" && path.find("/sync/pull") != std::string_view::npos) {
      return mv::Answer{200, pull ? *pull : R"({"success":true,"cursor":1})"};
    }
    return mv::Answer{404, "{}"};
  }
  const std::string* pull = nullptr;
};

class BenchEngine : public mv::Engine {
 public:
  using Engine::Engine;
  using PullOutcome = mv::Puller::PullOutcome;
  PullOutcome pullOnce(const mv::StorePtr& st, const std::string& site, bool force) {
    return puller().pullOnce(st, site, force);
  }
  ~BenchEngine() override { Stop(); }
};

std::string tempDir() { return mvbench::TempDir("mvsyncbench"); }
using mvbench::Exec;

// n pending register rows of the shop, queued in one transaction beside the
// store's connection (queuing them one by one is not what is measured).
void queueRows(const std::string& path, const std::string& site, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 10000);
  Exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* s = nullptr;
  const char* sql =
      "INSERT INTO outbox(client_ref, site_id, kind, data, shift_ref, at, by, created_at, "
      "status, attempts, next_at, local_number, server_id, message, done_at, seq, server_seen) "
      "VALUES(?, ?, ?, ?, 'shift-1', 1750000000000, 'Sara', 1750000000000, 'pending', 0, 0, "
      "'', '', '', 0, (SELECT COALESCE(MAX(seq), 0) + 1 FROM outbox), 0)";
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
  static int serial = 0;
  for (int i = 0; i < n; ++i) {
    std::string ref = "ref-" + std::to_string(++serial);
    bool sale = i % 5 != 0;
    std::string data =
        sale
            ? R"({"items":[{"product_id":"P1","qty":2,"price":1200,"name":"Green tea"}],"pay":"cash"})"
            : R"({"amount":50000,"type":"in","reason":"change"})";
    sqlite3_bind_text(s, 1, ref.data(), static_cast<int>(ref.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, site.data(), static_cast<int>(site.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, sale ? "sale" : "cash", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  Exec(db, "COMMIT");
  sqlite3_close_v2(db);
}

struct Rig {
  Rig() : dir(tempDir()), engine(host, dir + "/offline", "") {
    std::filesystem::create_directories(dir + "/offline");
    st = engine.store();
    if (!st) std::abort();
  }
  ~Rig() {
    engine.Stop();  // the push's background pull must not open the store again
    st.reset();
    mv::CloseAll();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  InstantHost host;
  std::string dir;
  BenchEngine engine;
  mv::StorePtr st;
};

std::string siteNo(int n) {
  char b[32];
  std::snprintf(b, sizeof b, "%024x", n);
  return b;
}

void BM_Push10k(benchmark::State& state) {
  Rig rig;
  int shop = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string site = siteNo(++shop);
    queueRows(rig.st->Path(), site, kOps);
    state.ResumeTiming();
    mv::PushResult r = rig.engine.PushSite(rig.st, site, "");
    if (!r.ok || rig.st->PendingCount() != 0) state.SkipWithError("push left rows pending");
  }
  state.counters["ops"] = kOps;
}
BENCHMARK(BM_Push10k)->Unit(benchmark::kMillisecond)->Iterations(1);

// About 50,000 products of about 800 bytes each, as the pull endpoint lists
// them, with the complete id list.
const std::string& pullAnswer() {
  static const std::string text = [] {
    std::mt19937 rng(11);
    const char* words[] = {"شیر",  "نان",   "پنیر",   "ماست",   "چای", "قهوه", "برنج", "روغن",
                           "Milk", "Bread", "Cheese", "Coffee", "Tea", "Rice", "Oil",  "Sugar"};
    auto hex = [&](int n) {
      static const char d[] = "0123456789abcdef";
      std::string s;
      for (int i = 0; i < n; ++i) s += d[rng() % 16];
      return s;
    };
    mv::Arr items, ids;
    for (int i = 0; i < kProducts; ++i) {
      std::string id = siteNo(i + 1);
      std::string name = std::string(words[rng() % 16]) + " " + words[rng() % 16] + " " +
                         std::to_string(rng() % 1000) + " گرم";
      mv::Obj p;
      p["id"] = id;
      p["name"] = name;
      p["code"] = "A" + std::to_string(100000 + i);
      p["shortCode"] = std::to_string(i);
      p["categoryId"] = hex(24);
      p["subcategoryId"] = hex(24);
      p["price"] = static_cast<double>((rng() % 5000) * 1000);
      p["quantity"] = static_cast<double>(rng() % 500);
      p["createdAt"] = "2025-03-01T10:00:00.000Z";
      p["updatedAt"] = "2025-06-01T12:30:00.000Z";
      p["image"] = "/store-files/s/" + hex(16) + ".webp";
      p["barcode"] = std::to_string(6260000000000LL + rng() % 100000000);
      p["weight"] = (rng() % 1000) / 8.0;
      p["active"] = rng() % 10 != 0;
      p["images"] = mv::Arr{mv::Val("/store-files/s/" + hex(16) + ".webp"),
                            mv::Val("/store-files/s/" + hex(16) + ".webp")};
      p["description"] = "<p>" + name + " — کیفیت عالی & fresh, " + hex(60) + "</p>";
      p["attributes"] = mv::Obj{{"color", "سفید"}, {"size", "L"}, {"unit", "kg"}};
      p["slug"] = "product-" + std::to_string(i) + "-" + hex(8);
      p["tax_rate"] = 0.09;
      p["tags"] = mv::Arr{mv::Val("new"), mv::Val("offer"), mv::Val(hex(6))};
      items.push_back(std::move(p));
      ids.push_back(mv::Val(id));
    }
    mv::Obj a;
    a["success"] = true;
    a["cursor"] = 1750000000000.0;
    a["server_time"] = 1750000000000.0;
    a["products"] = std::move(items);
    a["product_ids"] = std::move(ids);
    a["categories"] = mv::Arr{mv::Obj{{"id", "c1"}, {"name", "Dairy"}}};
    a["has_shift"] = false;
    return mv::Text(a);
  }();
  return text;
}

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The rows of the answer's product list, as a pull turns them out, for the
// merges and the bare insert that bind their own shop id.
const std::vector<mv::ProductRow>& answerRows() {
  static const std::vector<mv::ProductRow> rows = [] {
    std::optional<mv::DecodedPull> d = mv::DecodePull(siteNo(0), pullAnswer());
    if (!d || !d->rows) std::abort();
    std::vector<mv::ProductRow> out;
    for (;;) {
      mv::Result<mv::PullBatch> b = d->rows->Next();
      if (!b.ok()) std::abort();
      if (b->rows.empty()) break;
      out.insert(out.end(), b->rows.begin(), b->rows.end());
    }
    if (out.size() != kProducts) std::abort();
    return out;
  }();
  return rows;
}

// The products table of a file the store made, written through a bare
// connection with the store's settings: one prepared INSERT in one
// transaction, nothing read, nothing compared.
class BareCatalogue {
 public:
  // withIndexes false drops the table's secondary indexes (to tell what
  // keeping them costs).
  explicit BareCatalogue(const std::string& path, bool withIndexes = true) {
    {
      auto made = mv::openAt(path);
      if (!made.ok()) std::abort();
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    Exec(db_,
         "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
         "PRAGMA cache_size = -16384");
    if (!withIndexes) {
      Exec(db_,
           "DROP INDEX products_cat; DROP INDEX products_sub; DROP INDEX products_sc");
    }
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO products(site_id, id, name, code, short_code, "
                           "category_id, subcategory_id, price, created_at, json, qty, "
                           "created_ms, updated_ms, image) "
                           "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &ins_, nullptr) != SQLITE_OK) {
      std::abort();
    }
  }
  ~BareCatalogue() {
    sqlite3_finalize(ins_);
    sqlite3_close_v2(db_);
  }
  BareCatalogue(const BareCatalogue&) = delete;
  BareCatalogue& operator=(const BareCatalogue&) = delete;

  // Inserts the rows under the shop; *commitMs (when given) gets the time
  // the commit took.
  void Insert(const std::string& site, const std::vector<mv::ProductRow>& rows,
              double* commitMs = nullptr) {
    Exec(db_, "BEGIN IMMEDIATE");
    auto text = [this](int i, const std::string& v) {
      sqlite3_bind_text(ins_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    for (const mv::ProductRow& r : rows) {
      text(1, site);
      text(2, r.ID);
      text(3, r.Name);
      text(4, r.Code);
      text(5, r.ShortCode);
      text(6, r.CategoryID);
      text(7, r.SubcategoryID);
      sqlite3_bind_int64(ins_, 8, r.Price);
      text(9, r.CreatedAt);
      text(10, r.Json);
      sqlite3_bind_int64(ins_, 11, r.Qty);
      sqlite3_bind_int64(ins_, 12, r.CreatedMs);
      sqlite3_bind_int64(ins_, 13, r.UpdatedMs);
      text(14, r.Image);
      if (sqlite3_step(ins_) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins_);
    }
    auto t = Clock::now();
    Exec(db_, "COMMIT");
    if (commitMs) *commitMs += msSince(t);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ins_ = nullptr;
};

// The first pull of a shop against the bare insert of its rows, in turns in
// the same loop, so that the machine's other load and the disk's moods fall
// on both alike; the ratio is the median of the rounds' ratios. On a busy
// machine one round's ratio ranges from 0.7 to 1.8 (a commit's sync alone
// varies by 200 ms), so there are nine rounds: with five, the median moved
// by a tenth from run to run. Each round is a shop never pulled before
// (every product a new row), on both sides, so both tables grow alike.
void BM_Pull50kVsBare(benchmark::State& state) {
  Rig rig;
  rig.host.pull = &pullAnswer();
  BareCatalogue bare(rig.dir + "/bare.db");
  int shop = 0;
  std::vector<double> pullMs, bareMs, ratios;
  for (auto _ : state) {
    const std::string site = siteNo(++shop);
    double p = 0, b = 0;
    auto pull = [&] {
      auto t = Clock::now();
      BenchEngine::PullOutcome o = rig.engine.pullOnce(rig.st, site, true);
      p = msSince(t);
      if (!o.ok || o.change.Products != kProducts) state.SkipWithError("not all rows written");
    };
    auto insert = [&] {
      auto t = Clock::now();
      bare.Insert(site, answerRows());
      b = msSince(t);
    };
    if (shop % 2) {
      pull();
      insert();
    } else {
      insert();
      pull();
    }
    pullMs.push_back(p);
    bareMs.push_back(b);
    ratios.push_back(p / b);
  }
  // Medians: a burst of the machine's other load falls on one round.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["pull_ms"] = median(pullMs);
  state.counters["bare_ms"] = median(bareMs);
  state.counters["ratio"] = median(ratios);
  state.counters["mb"] = pullAnswer().size() / 1e6;
}
BENCHMARK(BM_Pull50kVsBare)->Unit(benchmark::kMillisecond)->Iterations(9);

// Where a first pull's time goes, step by step, each on its own (in a pull
// the decode runs beside the merge): the host's copy of the answer, the
// decode into rows, the store's merge of rows in hand (and once more,
// unchanged), the release of the answer, and the search index the next
// keystroke builds; and inside the merge, what bare SQLite spends on the
// rows, on the secondary indexes and on the commit.
void BM_Pull50kParts(benchmark::State& state) {
  Rig rig;
  rig.host.pull = &pullAnswer();
  BareCatalogue bare(rig.dir + "/bare.db");
  BareCatalogue bareNoIndex(rig.dir + "/bare_noindex.db", false);
  int shop = 0;
  std::map<std::string, double> ms;
  for (auto _ : state) {
    const std::string site = siteNo(++shop);
    auto t = Clock::now();
    mv::Result<mv::Answer> r = rig.host.Call("GET", "/api/store/" + site + "/sync/pull?full=1",
                                             "", std::chrono::seconds(60));
    ms["copy"] += msSince(t);
    t = Clock::now();
    std::optional<mv::DecodedPull> d = mv::DecodePull(site, r->body);
    if (!d || !d->rows) {
      state.SkipWithError("the answer did not decode in pieces");
      break;
    }
    size_t decoded = 0;
    for (;;) {
      mv::Result<mv::PullBatch> b = d->rows->Next();
      if (!b.ok() || b->rows.empty()) break;
      decoded += b->rows.size();
    }
    ms["decode"] += msSince(t);
    if (decoded != kProducts) state.SkipWithError("not every record decoded");
    std::vector<std::string> ids;
    for (const mv::Val& v : *mv::jArr(d->answer, "product_ids")) {
      ids.emplace_back(v.as_string().c_str(), v.as_string().size());
    }
    mv::Arr cats = *mv::jArr(d->answer, "categories");
    t = Clock::now();
    mv::PullApplied a = rig.st->ApplyPull(site, answerRows(), &ids, &cats, {{"cursor", "1"}});
    ms["apply"] += msSince(t);
    if (!a.Err.ok() || a.Changed != kProducts) state.SkipWithError("not all rows written");
    t = Clock::now();
    a = rig.st->ApplyPull(site, answerRows(), &ids, &cats, {{"cursor", "1"}});
    ms["apply_unchanged"] += msSince(t);
    if (!a.Err.ok() || a.Changed != 0) state.SkipWithError("an unchanged pull changed rows");
    t = Clock::now();
    d.reset();
    r = mv::Answer{};
    ms["release"] += msSince(t);
    t = Clock::now();
    rig.st->SearchBy(site, "a", "", "", "", 24, 0);
    ms["search_index"] += msSince(t);
    t = Clock::now();
    double commit = 0;
    bare.Insert(site, answerRows(), &commit);
    ms["bare"] += msSince(t);
    ms["bare_commit"] += commit;
    t = Clock::now();
    bareNoIndex.Insert(site, answerRows());
    ms["bare_no_index"] += msSince(t);
  }
  for (const auto& [k, v] : ms) {
    state.counters[k] = benchmark::Counter(v, benchmark::Counter::kAvgIterations);
  }
}
BENCHMARK(BM_Pull50kParts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Pull50kUnchanged(benchmark::State& state) {
  Rig rig;
  rig.host.pull = &pullAnswer();
  const std::string site = siteNo(1);
  if (rig.engine.pullOnce(rig.st, site, true).change.Products != kProducts) std::abort();
  for (auto _ : state) {
    BenchEngine::PullOutcome o = rig.engine.pullOnce(rig.st, site, true);
    if (!o.ok || o.change.Any()) state.SkipWithError("an unchanged answer changed rows");
  }
}
BENCHMARK(BM_Pull50kUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); -1 when missing.
double statusBytes(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

// The rise of the peak resident size over its level just before a first
// full pull of the 50,000 products, in bytes; -1 when it cannot be told.
// The answer is the service's and exists before; the host's copy of it is
// the pull's, as the relay's would be.
double pullPeakRise() {
  Rig rig;
  rig.host.pull = &pullAnswer();
  // What building the answer freed is handed back, or the pull would reuse
  // it without raising the peak.
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // sets VmHWM to the current VmRSS
    if (!reset.flush()) return -1;
  }
  const double before = statusBytes("VmHWM");
  BenchEngine::PullOutcome o = rig.engine.pullOnce(rig.st, siteNo(1), true);
  const double after = statusBytes("VmHWM");
  if (!o.ok || o.change.Products != kProducts || before < 0 || after < 0) return -1;
  return after - before;
}

// pullPeakRise in a child process of its own, which no other benchmark's
// allocations have touched; -1 when it failed.
double pullPeakRiseInChild() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    double rise = pullPeakRise();
    ssize_t n = write(fds[1], &rise, sizeof rise);
    _exit(n == sizeof rise ? 0 : 1);
  }
  close(fds[1]);
  double rise = -1;
  if (read(fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? rise : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before this process has allocated anything large of its own.
  const double peakRise = pullPeakRiseInChild();
  pullAnswer();  // built before any timing
  answerRows();
  mvbench::Times t = mvbench::RunAll(argc, argv);
  const double answerBytes = static_cast<double>(pullAnswer().size());
  std::fprintf(stderr, "pull answer: %.1f MB\n", answerBytes / 1e6);
  auto perSecond = [&](double ms, int n) { return ms > 0 ? n / (ms / 1000.0) : 0.0; };
  const std::string vs = "BM_Pull50kVsBare/iterations:9/";
  const double pullMs = t[vs + "pull_ms"], bareMs = t[vs + "bare_ms"];
  mvbench::Figure("push_10k_ops_per_s", perSecond(t["BM_Push10k/iterations:1"], kOps), "ops/s");
  mvbench::Figure("pull_50k_end_to_end_rows_per_s", perSecond(pullMs, kProducts), "rows/s");
  mvbench::Figure("bare_insert_50k_rows_per_s", perSecond(bareMs, kProducts), "rows/s");
  mvbench::Figure("pull_50k_vs_bare_ratio", t[vs + "ratio"], "x");
  mvbench::Figure("pull_50k_unchanged_rows_per_s",
                  perSecond(t["BM_Pull50kUnchanged/iterations:5"], kProducts), "rows/s");
  mvbench::Figure("pull_50k_peak_rss_rise_mb", peakRise / 1e6, "MB");
  mvbench::Figure("pull_50k_peak_rss_vs_answer_ratio", peakRise / answerBytes, "x");
  for (const char* part : {"copy", "decode", "apply", "release", "search_index", "apply_unchanged",
                           "bare", "bare_commit", "bare_no_index"}) {
    mvbench::Figure(std::string("pull_50k_part_") + part + "_ms",
                    t[std::string("BM_Pull50kParts/iterations:3/") + part], "ms");
  }
  return 0;
}
