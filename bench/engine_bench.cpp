// The engine's own cost on top of the store: a catalogue read answered
// locally through Handle against the store's search of the same query, and
// the UI thread's exact cache lookup of a large stored answer.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_files.h"
#include "figures.h"
#include "offline/engine/engine.h"
#include "offline/store/store.h"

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
  static const std::string dir = mvbench::TempDir("mvenginebench");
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
      const std::string n = std::to_string(i);
      o["id"] = std::string("p").append(n);
      o["name"] = std::string(words[rng() % 14]) + " " + words[rng() % 14] + " " +
                  std::to_string(rng() % 1000);
      o["code"] = std::string("C").append(std::to_string(100000 + i));
      o["shortCode"] = std::to_string(i % 5000);
      o["categoryId"] = std::string("cat").append(std::to_string(rng() % 40));
      o["price"] = static_cast<double>(1000 + rng() % 500000);
      o["quantity"] = static_cast<double>(rng() % 200);
      o["createdAt"] = "2024-05-01T10:00:00Z";
      o["updatedAt"] = "2024-06-01T10:00:00Z";
      o["image"] =
          std::string("/store-files/").append(kSite).append("/p").append(n).append(".webp");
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

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A local product read through Handle and the same page of the same search
// straight from the store, alternated so that both see the same machine
// load; the medians are the figures.
void BM_HandleVsSearch(benchmark::State& state) {
  mv::Engine& e = engine();
  mv::StorePtr st = e.store();
  const std::string path = "/api/store/" + kSite + "/products?q=Tea";
  const std::string q = mv::NormalizeSearch("Tea");
  std::vector<double> handle, search;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    mv::Answer a = e.Handle("GET", path, "", "en");
    auto t1 = Clock::now();
    mv::ProductPage p = st->SearchBy(kSite, q, "", "", "", 24, 0);
    auto t2 = Clock::now();
    if (a.status != 200 || p.Rows.size() != 24) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(p);
    handle.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    search.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  state.counters["handle_ms"] = medianMs(handle);
  state.counters["search_ms"] = medianMs(search);
}
BENCHMARK(BM_HandleVsSearch)->Unit(benchmark::kMillisecond)->Iterations(21);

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
  // The console reporter leaves a colour reset at the start of the next line;
  // it must not stick to the first FIGURE line, which is found by grep.
  std::printf("\n");
  auto ms = [&](const char* name) { return t.count(name) ? t[name] : 0.0; };
  const double handle = ms("BM_HandleVsSearch/iterations:21/handle_ms");
  const double search = ms("BM_HandleVsSearch/iterations:21/search_ms");
  mvbench::Figure("handle_local_products_50k_ms", handle, "ms");
  mvbench::Figure("search_50k_3_ms", search, "ms");
  if (search > 0) mvbench::Figure("handle_vs_search_ratio", handle / search, "x");
  mvbench::Figure("cache_get_exact_1mib_ms", ms("BM_CacheGetExact1MiB"), "ms");
  std::error_code ec;
  std::filesystem::remove_all(tempFolder(), ec);
  return 0;
}
