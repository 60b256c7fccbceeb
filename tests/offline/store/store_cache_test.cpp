// The cache table on a real file: upserts, the per-path limit of 30 and the
// newest-first reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "offline/store/store_fixture.h"

namespace mv {
namespace {

using namespace mv::testing;
using ::testing::ElementsAre;

// Each test writes entries with CachePut into a store on a temporary file and reads them back by
// key, by path or as newest-first lists. The last argument of CachePut is the entry's time, which
// CacheAt returns and the lists sort by.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = MustOpenAt(tmp_ / "m.db");
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
    // store.
    ASSERT_TRUE(s_);
  }
  // Declared before s_ and so destroyed after it.
  TempFolder tmp_;
  std::shared_ptr<Store> s_;
};

TEST_F(CacheTest, PutGetAndOverwrite) {
  EXPECT_FALSE(s_->CacheGet("s1", "k"));
  EXPECT_EQ(s_->CacheAt("s1", "k"), 0);
  s_->CachePut("s1", "k", "/a", "one", 10);
  s_->CachePut("s1", "k", "/b", "two", 20);
  EXPECT_EQ(*s_->CacheGet("s1", "k"), "two");
  EXPECT_EQ(s_->CacheAt("s1", "k"), 20);
  EXPECT_FALSE(s_->CacheLatest("s1", "/a"));  // the entry moved to /b
  EXPECT_EQ(*s_->CacheLatest("s1", "/b"), "two");
  EXPECT_FALSE(s_->CacheGet("s2", "k"));
  s_->CachePut("", "k", "/me", "no shop", 5);
  EXPECT_EQ(*s_->CacheGet("", "k"), "no shop");
}

// The two entries put first are older than all on "/p", so a limit counted across paths or shops
// would evict them.
TEST_F(CacheTest, ThirtyFirstPutEvictsThatPathsOldestOnly) {
  s_->CachePut("s1", "other", "/other", "keep", 1);
  s_->CachePut("s2", "k0", "/p", "other shop", 2);
  for (int i = 0; i < 31; ++i) {
    s_->CachePut("s1", "k" + std::to_string(i), "/p", "v" + std::to_string(i), 100 + i);
    // With i at 29 the path holds exactly 30 entries, which is still allowed.
    if (i == 29) {
      EXPECT_TRUE(s_->CacheGet("s1", "k0"));
    }
  }
  EXPECT_FALSE(s_->CacheGet("s1", "k0"));
  EXPECT_TRUE(s_->CacheGet("s1", "k1"));
  EXPECT_TRUE(s_->CacheGet("s1", "other"));
  EXPECT_TRUE(s_->CacheGet("s2", "k0"));
  EXPECT_EQ(RawDB(s_->Path())
                .One("SELECT COUNT(*) FROM cache WHERE site_id = 's1' AND "
                     "path = '/p'"),
            "30");
  EXPECT_EQ(*s_->CacheLatest("s1", "/p"), "v30");
}

TEST_F(CacheTest, KeysAndBodiesNewestFirst) {
  // Times run 30, 10, 20, so order of insertion would give the wrong list.
  s_->CachePut("s1", "a", "/x", "A", 30);
  s_->CachePut("s1", "b", "/y", "B", 10);
  s_->CachePut("s1", "c", "/z", "C", 20);
  s_->CachePut("s2", "d", "/z", "D", 99);
  EXPECT_THAT(s_->CacheKeys("s1", 2), ElementsAre("a", "c"));
  EXPECT_THAT(s_->CacheBodies("s1", 10), ElementsAre("A", "C", "B"));
}

TEST_F(CacheTest, LargeBodiesRoundTrip) {
  std::string body(6 << 20, 'x');
  body[12345] = '\0';  // bodies are text, but nothing may cut them short
  s_->CachePut("s1", "big", "/big", body, 1);
  auto got = s_->CacheGet("s1", "big");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), body.size());
  EXPECT_EQ(*got, body);
}

}  // namespace
}  // namespace mv
