// What synchronisation costs on our side of the wire: pushing a long outbox
// through a host that answers at once (batching, encoding and marking), and
// a full pull of a large catalogue from the answer's text to committed rows,
// once into an empty catalogue and once more when nothing changed.
//
// Figures: push_10k_ops_per_s (reported), pull_50k_end_to_end_rows_per_s
// (target >= 60,000) and pull_50k_unchanged_rows_per_s (target >= 250,000).
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bench_files.h"
#include "figures.h"
#include "offline/base/json.h"
#include "offline/engine/engine.h"
#include "offline/store/store.h"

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

void BM_Pull50kNew(benchmark::State& state) {
  Rig rig;
  rig.host.pull = &pullAnswer();
  int shop = 0;
  for (auto _ : state) {
    // A shop never pulled before: every product is a new row.
    BenchEngine::PullOutcome o = rig.engine.pullOnce(rig.st, siteNo(++shop), true);
    if (!o.ok || o.change.Products != kProducts) state.SkipWithError("not all rows written");
  }
  state.counters["mb"] = pullAnswer().size() / 1e6;
}
BENCHMARK(BM_Pull50kNew)->Unit(benchmark::kMillisecond)->Iterations(3);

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

}  // namespace

int main(int argc, char** argv) {
  pullAnswer();  // built before any timing
  mvbench::Times t = mvbench::RunAll(argc, argv);
  std::fprintf(stderr, "pull answer: %.1f MB\n", pullAnswer().size() / 1e6);
  auto perSecond = [&](const std::string& name, int n) {
    double ms = t[name];
    return ms > 0 ? n / (ms / 1000.0) : 0.0;
  };
  mvbench::Figure("push_10k_ops_per_s", perSecond("BM_Push10k/iterations:1", kOps), "ops/s");
  mvbench::Figure("pull_50k_end_to_end_rows_per_s",
                  perSecond("BM_Pull50kNew/iterations:3", kProducts), "rows/s");
  mvbench::Figure("pull_50k_unchanged_rows_per_s",
                  perSecond("BM_Pull50kUnchanged/iterations:5", kProducts), "rows/s");
  return 0;
}
