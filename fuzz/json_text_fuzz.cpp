// The JSON readers on any text: an accepted text writes as standard JSON that
// reads back to the same text (Text(Parse(Text(Parse(x)))) == Text(Parse(x)),
// keys included), safe inside a page script, and the lenient member readers
// give finite numbers for every member. A text IsCanonical accepts is its
// own Text.
#include <cmath>

#include "fuzz_check.h"
#include "offline/base/json.h"

namespace {

using namespace mv;

// No raw byte that could end or change a page script around the text.
bool scriptSafe(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = t[i];
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
    if (c == 0xE2 && i + 2 < t.size() && t[i + 1] == '\x80' && (t[i + 2] == '\xA8' || t[i + 2] == '\xA9'))
      return false;
  }
  return true;
}

void readMembers(const Obj& o) {
  for (const auto& kv : o) {
    std::string_view k(kv.key().data(), kv.key().size());
    MV_REQUIRE(has(o, k));
    (void)jStr(o, k);
    MV_REQUIRE(std::isfinite(jNum(o, k)));
    (void)jInt(o, k);
    (void)jBool(o, k);
    MV_REQUIRE(std::isfinite(vNum(kv.value())));
    if (const Obj* inner = jObj(o, k)) readMembers(*inner);
    if (const Arr* list = jArr(o, k)) {
      for (const Val& v : *list) {
        (void)vStr(v);
        MV_REQUIRE(std::isfinite(vNum(v)));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::textOf(data, size);
  std::optional<Val> v = ParseAny(in);
  std::optional<Obj> o = ParseJ(in);
  MV_REQUIRE(o.has_value() == (v && v->is_object()));
  MV_REQUIRE(!IsCanonical(in) || (v && Text(*v) == in));
  if (!v) return 0;

  const std::string once = Text(*v);
  // Parsing refuses numbers beyond the double range, so nothing accepted
  // may write as the "cannot be encoded" null.
  MV_REQUIRE(once != "null" || v->is_null());
  MV_REQUIRE(fuzz::strictJson(once));
  MV_REQUIRE(scriptSafe(once));
  std::optional<Val> back = ParseAny(once);
  MV_REQUIRE(back.has_value());
  MV_REQUIRE(Text(*back) == once);

  if (o) {
    MV_REQUIRE(Text(*o) == once);
    std::optional<Obj> copy = clone(&*o);
    MV_REQUIRE(copy && Text(*copy) == once);
    readMembers(*o);
  }
  return 0;
}
