// The engine's own cost on top of the store: a catalogue read answered
// locally through Handle against the store's search of the same query, and
// the UI thread's exact cache lookup of a large stored answer.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "figures.h"
#include "offline/engine.h"
#include "offline/store.h"

namespace {

constexpr int kProducts = 50000;
const std::string kSite = "65a1b2c3d4e5f60718293a4b";
const std::string kMobile = "09120000001";

// Offline: every catalogue read is answered locally, nothing waits on a pull.
class OfflineHost : public mv::Host {
 public:
  bool Usable() override { return false; }
  std::string Mobile() override { return kMobile; }
  std::string Name() override { return "Bench"; }
  mv::Result<mv::Answer> Call(std::string_view, std::string_view, std::string_view,
                              std::chrono::milliseconds) override {
    return mv::Error(mv::Code::kUnavailable, "offline");
  }
};

std::string tempFolder() {
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "mvenginebench-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    return t;
  }();
  return dir;
}

mv::Engine& engine() {
  static OfflineHost host;
  static mv::Engine* e = [] {
    auto* en = new mv::Engine(host, tempFolder() + "/offline", "");
    mv::StorePtr st = en->store();
    if (!st) std::abort();
    std::mt19937 rng(7);
    const char* words[] = {"Tea",  "Coffee", "Milk",  "Bread", "Cheese", "Rice", "Oil",
                           "Salt", "Sugar",  "Honey", "Jam",   "Butter", "Egg",  "Flour"};
    std::vector<mv::ProductRow> rows;
    rows.reserve(kProducts);
    for (int i = 0; i < kProducts; ++i) {
      mv::Obj o;
      o["id"] = "p" + std::to_string(i);
      o["name"] = std::string(words[rng() % 14]) + " " + words[rng() % 14] + " " +
                  std::to_string(rng() % 1000);
      o["code"] = "C" + std::to_string(100000 + i);
      o["shortCode"] = std::to_string(i % 5000);
      o["categoryId"] = "cat" + std::to_string(rng() % 40);
      o["price"] = static_cast<double>(1000 + rng() % 500000);
      o["quantity"] = static_cast<double>(rng() % 200);
      o["createdAt"] = "2024-05-01T10:00:00Z";
      o["updatedAt"] = "2024-06-01T10:00:00Z";
      o["image"] = "/store-files/" + kSite + "/p" + std::to_string(i) + ".webp";
      o["description"] = "A product of the bench catalogue with a description of some length.";
      rows.push_back(*mv::ProductRowOf(kSite, o));
    }
    if (!st->ApplyPull(kSite, rows, nullptr, nullptr, {{"prod_ready", "1"}}).Err.ok()) {
      std::abort();
    }
    std::string big = "{\"orders\":[";
    while (big.size() < (1 << 20)) big += "{\"id\":\"0123456789abcdef01234567\",\"total\":125000},";
    big.back() = ']';
    big += '}';
    en->CachePut("/api/store/" + kSite + "/orders?page=1", big);
    if (!en->CacheGetExact("/api/store/" + kSite + "/orders?page=1")) std::abort();
    return en;
  }();
  return *e;
}

void BM_HandleLocalProducts(benchmark::State& state) {
  mv::Engine& e = engine();
  const std::string path = "/api/store/" + kSite + "/products?q=Tea";
  for (auto _ : state) {
    mv::Answer a = e.Handle("GET", path, "", "en");
    if (a.status != 200) state.SkipWithError("not answered locally");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_HandleLocalProducts)->Unit(benchmark::kMillisecond);

// The same page of the same search, straight from the store.
void BM_StoreSearch(benchmark::State& state) {
  mv::StorePtr st = engine().store();
  const std::string q = mv::NormalizeSearch("Tea");
  for (auto _ : state) {
    mv::ProductPage p = st->SearchBy(kSite, q, "", "", "", 24, 0);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_StoreSearch)->Unit(benchmark::kMillisecond);

void BM_CacheGetExact1MiB(benchmark::State& state) {
  mv::Engine& e = engine();
  const std::string url = "/api/store/" + kSite + "/orders?page=1&_=1718000000";
  for (auto _ : state) {
    auto body = e.CacheGetExact(url);
    if (!body) state.SkipWithError("missing");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_CacheGetExact1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mvbench::Times t = mvbench::RunAll(argc, argv);
  auto ms = [&](const char* name) { return t.count(name) ? t[name] : 0.0; };
  mvbench::Figure("handle_local_products_50k_ms", ms("BM_HandleLocalProducts"), "ms");
  mvbench::Figure("search_50k_3_ms", ms("BM_StoreSearch"), "ms");
  if (ms("BM_StoreSearch") > 0) {
    mvbench::Figure("handle_vs_search_ratio", ms("BM_HandleLocalProducts") / ms("BM_StoreSearch"),
                    "x");
  }
  mvbench::Figure("cache_get_exact_1mib_ms", ms("BM_CacheGetExact1MiB"), "ms");
  std::error_code ec;
  std::filesystem::remove_all(tempFolder(), ec);
  return 0;
}
