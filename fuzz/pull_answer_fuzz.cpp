// The pull answer splitter with its size threshold lowered to nothing: when
// it takes an answer apart, decoding the whole text must succeed and give
// the same answer (with an empty product list) and the same rows; when a
// record of it does not decode, neither does the whole text.
#include "fuzz_check.h"
#include "offline/store/store.h"
#include "offline/sync/pull.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string site = "0123456789abcdef01234567";
  std::string_view in = mv::fuzz::textOf(data, size);
  std::optional<mv::Obj> whole = mv::ParseJ(in);
  std::optional<mv::DecodedPull> split = mv::DecodePull(site, in, 0);
  MV_REQUIRE(split.has_value() == whole.has_value() || (split && split->rows));
  if (!split) return 0;
  if (!split->rows) {
    MV_REQUIRE(mv::Text(split->answer) == mv::Text(*whole));
    return 0;
  }

  std::vector<mv::ProductRow> rows;
  for (;;) {
    mv::Result<mv::PullBatch> b = split->rows->Next();
    if (!b.ok()) {
      MV_REQUIRE(split->rows->Invalid() && !whole);
      return 0;
    }
    if (b->rows.empty()) break;
    rows.insert(rows.end(), b->rows.begin(), b->rows.end());
  }
  MV_REQUIRE(whole.has_value());
  const mv::Arr* list = mv::jArr(*whole, "products");
  MV_REQUIRE(list != nullptr);
  std::vector<mv::ProductRow> want;
  for (const mv::Val& v : *list) {
    if (!v.is_object()) continue;
    if (std::optional<mv::ProductRow> r = mv::ProductRowOf(site, v.get_object())) want.push_back(*r);
  }
  MV_REQUIRE(rows == want);
  (*whole)["products"] = mv::Arr();
  MV_REQUIRE(mv::Text(split->answer) == mv::Text(*whole));
  return 0;
}
