// Shared by the engine tests: an engine over a real store in a temporary
// folder, a scripted host and a hand-moved clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "offline/base/json.h"
#include "offline/store/store.h"
#include "offline/store/store_fixture.h"
#include "offline/support/fake_host.h"
#include "offline/support/scripted_engine.h"

namespace mv::testing {

inline const std::string kSite = "0123456789abcdef01234567";
inline const std::string kOther = "fedcba9876543210fedcba98";
inline const std::string kMobile = "09120000001";

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    host.SetMobile(kMobile);
    host.SetName("Sara");
    engine = std::make_unique<ScriptedEngine>(host, folder / "offline", "", clock);
  }
  ~EngineFixture() override {
    host.ReleaseHangs();
    engine.reset();
    CloseAll();  // the registry outlives the test's folder otherwise
  }

  StorePtr Store() {
    StorePtr st = engine->store();
    EXPECT_NE(st, nullptr);
    return st;
  }
  // Products {id, name, quantity, ...extra} into the local catalogue.
  void AddProducts(const std::vector<Obj>& records, const std::string& site = kSite) {
    std::vector<ProductRow> rows;
    for (const Obj& r : records) {
      auto row = ProductRowOf(site, r);
      ASSERT_TRUE(row.has_value());
      rows.push_back(*row);
    }
    PullApplied a = Store()->ApplyPull(site, rows, nullptr, nullptr, {});
    ASSERT_TRUE(a.Err.ok()) << a.Err.message();
  }
  // A full product list has arrived: answers become local.
  void SetReady(const std::string& site = kSite) {
    ASSERT_TRUE(Store()->Put(site, "prod_ready", "1").ok());
  }
  // A pending sale of qty units of the product.
  void QueueSale(const std::string& ref, const std::string& productID, int64_t qty,
                 const std::string& site = kSite) {
    OutboxRow r;
    r.ClientRef = ref;
    r.SiteID = site;
    r.Kind = "sale";
    r.Data =
        R"({"items":[{"product_id":")" + productID + R"(","qty":)" + std::to_string(qty) + "}]}";
    r.At = r.CreatedAt = clock.NowMs();
    ASSERT_TRUE(Store()->InsertOp(r).ok());
  }
  static Obj J(std::string_view text) {
    std::optional<Obj> o = ParseJ(text);
    EXPECT_TRUE(o.has_value()) << text;
    return o.value_or(Obj());
  }
  static std::string Shop(const std::string& rest, const std::string& site = kSite) {
    return "/api/store/" + site + rest;
  }

  TempFolder folder;
  FakeHost host;
  FakeClock clock;
  std::unique_ptr<ScriptedEngine> engine;
};

}  // namespace mv::testing
