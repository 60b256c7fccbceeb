/*
 * Fixes the formats of references and order numbers: what NewRef makes must pass ValidRef, and
 * LocalOrderNumber joins "L", the time in base 36 and up to three upper-cased reference
 * characters. ShiftRefOf turns a shift's id into text, with an empty string for a null shift.
 */
#include "offline/register/client_ref.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mv {
namespace {

TEST(NewRefTest, IsALowerCaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string r = NewRef();
    ASSERT_EQ(r.size(), 36u) << r;
    for (size_t j = 0; j < r.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        ASSERT_EQ(r[j], '-') << r;
      else
        ASSERT_TRUE((r[j] >= '0' && r[j] <= '9') || (r[j] >= 'a' && r[j] <= 'f')) << r;
    }
    EXPECT_EQ(r[14], '4') << r;
    // The variant bits of a UUID are binary 10, which leaves 8, 9, a or b for this digit.
    EXPECT_NE(std::string("89ab").find(r[19]), std::string::npos) << r;
    EXPECT_TRUE(ValidRef(r));
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(ValidRefTest, AcceptsEightToSixtyFourSafeCharacters) {
  struct Case {
    std::string ref;
    bool ok;
  } cases[] = {
      {"abcdefgh", true},
      {"abcdefg", false},
      {std::string(64, 'Z'), true},
      {std::string(65, 'z'), false},
      {"AZaz09_-", true},
      {"abcd efgh", false},
      {"abcd.efgh", false},
      {"abcd/../x", false},
      {"abcdéfgh", false},
      {"", false},
      {std::string("abcd\0efgh", 9), false},
  };
  // The NUL case passes its length, 9, so the string is not cut to "abcd" and is rejected for its
  // character, not its size.
  for (const Case& c : cases) EXPECT_EQ(ValidRef(c.ref), c.ok) << c.ref;
}

TEST(LocalOrderNumberTest, SecondsInBase36AndTheReferencePrefix) {
  EXPECT_EQ(LocalOrderNumber(1742550000000, "3f2a9c1e-0000"), "LCA3F8W3F2");
  EXPECT_EQ(LocalOrderNumber(1742550000999, "3f2"), "LCA3F8W3F2");  // whole seconds
  EXPECT_EQ(LocalOrderNumber(0, "ab"), "L0AB");
  EXPECT_EQ(LocalOrderNumber(35000, ""), "LZ");
  // Seconds are taken modulo 1e9, so at most six base-36 digits.
  EXPECT_EQ(LocalOrderNumber(1999999999000, "x_y"), "LGJDGXRX_Y");
  EXPECT_EQ(LocalOrderNumber(1000000000000, "abc"), "L0ABC");
}

TEST(ShiftRefOfTest, TheIdAsText) {
  EXPECT_EQ(ShiftRefOf(nullptr), "");
  Obj s = *ParseJ(R"({"id":"abc"})");
  EXPECT_EQ(ShiftRefOf(&s), "abc");
  Obj n = *ParseJ(R"({"id":12})");
  EXPECT_EQ(ShiftRefOf(&n), "12");
}

}  // namespace
}  // namespace mv
