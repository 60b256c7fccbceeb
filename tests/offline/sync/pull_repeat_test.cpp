// Pulls of a large catalogue again and again: the records the server sends
// unchanged are left out of the merge by the hash of their text, so whatever
// did change since (on the server, in an earlier pull, behind the store's
// back, or in a pull that was rolled back) must still come out as a merge of
// every record would leave it.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "offline/support/fake_service.h"
#include "offline/sync/pull.h"

namespace mv::testing {
namespace {

constexpr int kRecords = 1500;  // about 1.2 MB of answer: decoded in pieces

class PullRepeatTest : public SyncFixture {
 protected:
  // Record i at the given version; versions change the record's name.
  static std::string Record(int i, int version) {
    return R"({"id":"p)" + std::to_string(i) + R"(","name":"n)" + std::to_string(i) + "-v" +
           std::to_string(version) + R"(","quantity":3,"description":")" +
           std::string(700, 'x') + R"("})";
  }
  // Every record at version 0 but those in `changed` (at version 1), leaving
  // out those in `missing`; `tail` is put after the last record.
  static std::string Body(const std::set<int>& changed = {}, const std::set<int>& missing = {},
                          const std::string& tail = "") {
    std::string products, ids;
    for (int i = 0; i < kRecords; ++i) {
      if (missing.count(i)) continue;
      if (!products.empty()) products += ',', ids += ',';
      products += Record(i, changed.count(i) ? 1 : 0);
      ids += "\"p" + std::to_string(i) + "\"";
    }
    return R"({"success":true,"cursor":1,"products":[)" + products + tail +
           R"(],"product_ids":[)" + ids + "]}";
  }
  SyncEngine::PullOutcome Pull(const std::string& body) {
    EXPECT_GT(body.size(), 1u << 20);
    svc.On("GET", Shop("/sync/pull"), FakeService::Ok(body));
    return engine->pullOnce(St(), kShop, true);
  }
  std::string Name(int i) {
    std::optional<ProductRow> r = St()->Product(kShop, "p" + std::to_string(i));
    return r ? r->Name : "(missing)";
  }
  // Runs sql on the store's file through a connection of its own.
  void Outside(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(St()->Path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(db);
  }
};

TEST_F(PullRepeatTest, WhatChangedOnTheServerIsWrittenAndNothingElse) {
  struct Step {
    const char* what;
    std::string body;
    int changed, deleted, total;
    int probe;  // a record whose stored name is checked
    std::string name;
  } steps[] = {
      {"first", Body(), kRecords, 0, kRecords, 700, "n700-v0"},
      {"same again", Body(), 0, 0, kRecords, 700, "n700-v0"},
      {"one changed", Body({700}), 1, 0, kRecords, 700, "n700-v1"},
      {"changed back", Body(), 1, 0, kRecords, 700, "n700-v0"},
      {"same again after", Body(), 0, 0, kRecords, 700, "n700-v0"},
      {"one gone", Body({}, {3}), 0, 1, kRecords - 1, 3, "(missing)"},
      {"back again", Body(), 1, 0, kRecords, 3, "n3-v0"},
      {"the last one changed", Body({kRecords - 1}), 1, 0, kRecords, kRecords - 1,
       "n" + std::to_string(kRecords - 1) + "-v1"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    SyncEngine::PullOutcome o = Pull(s.body);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.change.Products, s.changed);
    EXPECT_EQ(o.change.Deleted, s.deleted);
    EXPECT_EQ(Name(s.probe), s.name);
    EXPECT_EQ(St()->ProductTotal(kShop), s.total);
  }
}

TEST_F(PullRepeatTest, RowsChangedBehindTheStoresBackAreWrittenAgain) {
  ASSERT_EQ(Pull(Body()).change.Products, kRecords);
  const int64_t qty = St()->Product(kShop, "p6")->Qty;
  Outside("UPDATE products SET json = '{}', name = 'edited' WHERE id = 'p5'");
  Outside("UPDATE products SET qty = 99 WHERE id = 'p6'");
  SyncEngine::PullOutcome o = Pull(Body());
  EXPECT_EQ(o.change.Products, 1);  // p6's record is the same: rewritten, not counted
  EXPECT_EQ(Name(5), "n5-v0");
  EXPECT_EQ(St()->Product(kShop, "p6")->Qty, qty);
  EXPECT_EQ(Pull(Body()).change.Products, 0);
}

TEST_F(PullRepeatTest, APullRolledBackLeavesNothingBehindToSkip) {
  ASSERT_EQ(Pull(Body()).change.Products, kRecords);
  // Records 700 and 701 change, but a record after them is not JSON: the
  // whole answer is invalid and nothing of it may stay, not even what its
  // merge had written before it came to the bad record.
  SyncEngine::PullOutcome bad = Pull(Body({700, 701}, {}, R"(,{"id":"x",})"));
  EXPECT_TRUE(bad.ok);
  EXPECT_EQ(bad.change.Products, 0);
  EXPECT_EQ(Name(700), "n700-v0");
  EXPECT_EQ(Pull(Body()).change.Products, 0);
  EXPECT_EQ(Pull(Body({700, 701})).change.Products, 2);
  EXPECT_EQ(Name(701), "n701-v1");
  EXPECT_EQ(Pull(Body()).change.Products, 2);
  EXPECT_EQ(Name(701), "n701-v0");
}

}  // namespace
}  // namespace mv::testing
