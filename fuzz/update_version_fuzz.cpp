// verNewer and the update version pattern on any pair of texts (cut at the
// first line feed): verNewer is a strict order that agrees with comparing
// the parts as decimal numbers of any length, and updateVersionOK is the
// pattern ^\d+(\.\d+){1,3}$.
#include <re2/re2.h>

#include "app/self_update.h"
#include "fuzz_check.h"

namespace {

std::vector<std::string_view> parts(std::string_view v) {
  return mv::fuzz::pieces(v, '.', size_t(-1));
}

// The part as a decimal number without leading zeros; "" (zero) when it is
// not all digits.
std::string_view number(std::string_view p) {
  for (char c : p)
    if (c < '0' || c > '9') return {};
  while (!p.empty() && p.front() == '0') p.remove_prefix(1);
  return p;
}

// -1, 0, 1 as a is older, the same or newer than b.
int compare(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    std::string_view x = i < pa.size() ? number(pa[i]) : "", y = i < pb.size() ? number(pb[i]) : "";
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y)) return c < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> p = mv::fuzz::pieces(mv::fuzz::textOf(data, size), '\n', 3);
  std::string_view a = p[0], b = p.size() > 1 ? p[1] : mv::kAppVersion;
  std::string_view c = p.size() > 2 ? p[2] : "1.0.29.0";

  const bool ab = mv::verNewer(a, b), ba = mv::verNewer(b, a);
  MV_REQUIRE(!(ab && ba));
  MV_REQUIRE(!mv::verNewer(a, a));
  MV_REQUIRE(ab == (compare(a, b) > 0));
  MV_REQUIRE(ba == (compare(b, a) > 0));
  if (ab && mv::verNewer(b, c)) MV_REQUIRE(mv::verNewer(a, c));

  static const RE2 pattern(R"(^\d+(\.\d+){1,3}$)");
  const bool ok = RE2::FullMatch(re2::StringPiece(a.data(), a.size()), pattern);
  MV_REQUIRE(mv::updateVersionOK(a) == ok);
  return 0;
}
