// ParseJ and Text on a 40 MB product list, the largest text the engine reads,
// beside Boost's own parse and serialize of the same text for comparison.
#include <cstdio>
#include <random>
#include <string>

#include "figures.h"
#include "offline/base/json.h"

namespace {

// About 50,000 products of about 800 bytes each, as the service lists them.
const std::string& productList() {
  // Built on the first call and kept for the whole process, so every case works on the same text.
  // The cases call productList() before their timed loops, which keeps generation out of the
  // figures.
  static const std::string text = [] {
    // The fixed seed makes runs of one build repeat the same text. All fields draw from this one
    // generator, so adding or moving a draw changes every value after it.
    std::mt19937 rng(7);
    const char* words[] = {"شیر",  "نان",   "پنیر",   "ماست",   "چای", "قهوه", "برنج", "روغن",
                           "Milk", "Bread", "Cheese", "Coffee", "Tea", "Rice", "Oil",  "Sugar"};
    auto hex = [&](int n) {
      static const char d[] = "0123456789abcdef";
      std::string s;
      for (int i = 0; i < n; ++i) s += d[rng() % 16];
      return s;
    };
    mv::Arr items;
    for (int i = 0; i < 50000; ++i) {
      // Names mix Persian and Latin words, so the text holds multi-byte UTF-8 beside plain ASCII.
      std::string name = std::string(words[rng() % 16]) + " " + words[rng() % 16] + " " +
                         std::to_string(rng() % 1000) + " گرم";
      mv::Obj p;
      p["_id"] = hex(24);
      p["name"] = name;
      // The letter goes in front of the number: i = 0 gives "A100000", i = 49999 gives "A149999".
      p["code"] = std::to_string(100000 + i).insert(0, 1, 'A');
      p["barcode"] = std::to_string(6260000000000LL + rng() % 100000000);
      p["price"] = static_cast<double>((rng() % 5000) * 1000);
      // About a third are null and the rest multiples of 950.5, such as 3 * 950.5 = 2851.5. Both
      // branches are wrapped in mv::Val because double and nullptr share no common type.
      p["sale_price"] =
          (rng() % 3 == 0) ? mv::Val(static_cast<double>(rng() % 5000) * 950.5) : mv::Val(nullptr);
      p["stock"] = static_cast<double>(rng() % 500);
      // Eighths, such as 5 / 8.0 = 0.625, are exact in binary; the tenths in rating, such as 3.7,
      // are not.
      p["weight"] = (rng() % 1000) / 8.0;
      p["active"] = rng() % 10 != 0;
      p["categories"] = mv::Arr{mv::Val(hex(24)), mv::Val(hex(24))};
      p["images"] = mv::Arr{mv::Val(std::string("/static/img/").append(hex(16)).append(".webp")),
                            mv::Val(std::string("/static/img/").append(hex(16)).append(".webp"))};
      std::string desc = "<p>";
      desc += name + " — کیفیت عالی & fresh, " + hex(40) + "</p>";
      p["description"] = desc;
      p["attributes"] = mv::Obj{{"color", "سفید"}, {"size", "L"}, {"unit", "kg"}};
      p["created_at"] = 1.7e12 + static_cast<double>(rng() % 100000000);
      p["updated_at"] = 1.7e12 + static_cast<double>(rng() % 100000000);
      p["slug"] = "product-" + std::to_string(i) + "-" + hex(8);
      p["tax_rate"] = 0.09;
      p["min_order"] = 1.0;
      p["rating"] = (rng() % 50) / 10.0;
      p["tags"] = mv::Arr{mv::Val("new"), mv::Val("offer"), mv::Val(hex(6))};
      items.push_back(std::move(p));
    }
    mv::Obj list;
    list["success"] = true;
    // Has to be kept equal to the loop's count by hand.
    list["total"] = 50000.0;
    list["items"] = std::move(items);
    return mv::Text(list);
  }();
  return text;
}

void BM_ParseProductList(benchmark::State& state) {
  const std::string& t = productList();
  // The parsed object is destroyed at the end of each pass, so freeing it is timed too, as in the
  // Boost parse case.
  for (auto _ : state) {
    std::optional<mv::Obj> o = mv::ParseJ(t);
    if (!o) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(o);
  }
  state.counters["mb"] = t.size() / 1e6;
}
BENCHMARK(BM_ParseProductList)->Unit(benchmark::kMillisecond);

void BM_TextProductList(benchmark::State& state) {
  // Parsed once ahead of the loop, so that only writing the text is timed.
  std::optional<mv::Obj> o = mv::ParseJ(productList());
  for (auto _ : state) {
    std::string t = mv::Text(*o);
    benchmark::DoNotOptimize(t);
  }
}
void BM_BoostParseProductList(benchmark::State& state) {
  const std::string& t = productList();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(t);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BoostParseProductList)->Unit(benchmark::kMillisecond);
void BM_BoostSerializeProductList(benchmark::State& state) {
  boost::json::value v = boost::json::parse(productList());
  for (auto _ : state) {
    std::string t = boost::json::serialize(v);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_BoostSerializeProductList)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_TextProductList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mvbench::Times t = mvbench::RunAll(argc, argv);
  // Goes to stderr, apart from the FIGURE lines on stdout. If a filter left out every case, this
  // call is what builds the list.
  std::fprintf(stderr, "product list: %.1f MB\n", productList().size() / 1e6);
  // With --benchmark_repetitions the median stands under its own name.
  auto ms = [&](const std::string& name) {
    auto m = t.find(name + "_median");
    // A case that did not run has no entry; t[name] then inserts 0, and its figure prints as 0.
    return m != t.end() ? m->second : t[name];
  };
  mvbench::Figure("parse_40mb_product_list_ms", ms("BM_ParseProductList"), "ms");
  mvbench::Figure("text_40mb_product_list_ms", ms("BM_TextProductList"), "ms");
  return 0;
}
