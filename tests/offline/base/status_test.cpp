/*
 * Checks that a Result holds either a value or an error, that value_or supplies a fallback, and
 * that an OK status without a value becomes kInternal.
 */
#include "offline/base/status.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

TEST(ResultTest, HoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  Result<int> e = Error(Code::kBusy, "database is locked");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().code(), Code::kBusy);
  EXPECT_EQ(e.value_or(3), 3);
}

TEST(ResultTest, OkStatusWithoutValueIsAnError) {
  Result<int> r = Status::Ok();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kInternal);
}

}  // namespace
}  // namespace mv
