/*
 * Pins how sales still waiting in the queue lower product stock figures. PendingQty reduces queued
 * operations to a map from product id to units, ApplyStock subtracts one such number from a copy
 * of a product, and overlay applies the map to a list in place. Results are compared as JSON text,
 * so key order and number form count too.
 */
#include "offline/ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

Obj J(std::string_view text) {
  auto o = ParseJ(text);
  EXPECT_TRUE(o.has_value()) << text;
  return o.value_or(Obj());
}

PendingOp Op(std::string kind, std::string_view data, std::string ref = "r", int64_t at = 0,
             std::string by = "") {
  return PendingOp{ref, std::move(kind), J(data), "", at, std::move(by)};
}

// ---------------------------------------------------------------- stock overlay

TEST(StockOverlayTest, PendingQtyCountsOnlyQueuedSaleQuantities) {
  std::vector<PendingOp> ops = {
      Op("sale", R"({"items":[{"product_id":"P","qty":3},{"product_id":"Q","qty":"2"}]})"),
      Op("sale", R"({"items":[{"product_id":"P","qty":1},{"product_id":"","qty":5},
                              {"product_id":"Q","qty":0.5},{"product_id":"R","qty":-2},7]})"),
      Op("cash", R"({"items":[{"product_id":"P","qty":9}]})"),
      Op("sale", R"({"items":"nope"})"),
      Op("sale", R"({"items":[{"product_id":" P ","qty":4}]})"),  // ids are not trimmed here
  };
  // P is 3 + 1 = 4 and the text "2" counts as 2; the 0.5 adds nothing, and R's negative quantity
  // gives no entry at all.
  PendingQtyMap m = PendingQty(ops);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["P"], 4);
  EXPECT_EQ(m["Q"], 2);
  EXPECT_EQ(m[" P "], 4);
}

TEST(StockOverlayTest, ApplyStockLowersQuantityAndSellableOnlyWhenPresent) {
  Obj both = J(R"({"id":"P","quantity":10,"sellable":8,"name":"x"})");
  EXPECT_EQ(Text(ApplyStock(both, 3)), R"({"id":"P","name":"x","quantity":7,"sellable":5})");
  EXPECT_EQ(Text(both), R"({"id":"P","name":"x","quantity":10,"sellable":8})");  // a copy

  // Stock may go below zero, 2 - 3 = -1, and no sellable key is added.
  EXPECT_EQ(Text(ApplyStock(J(R"({"id":"P","quantity":"2"})"), 3)), R"({"id":"P","quantity":-1})");
  EXPECT_EQ(Text(ApplyStock(J(R"({"id":"P","quantity":2.5})"), 0)), R"({"id":"P","quantity":2.5})");
}

TEST(StockOverlayTest, OverlayReplacesMatchingObjectsInPlace) {
  Arr list = ParseAny(R"([{"id":"P","quantity":10},{"id":"Q","quantity":1},"P",
                          {"id":"R","quantity":4,"sellable":4}])")
                 ->as_array();
  overlay(list, PendingQtyMap{{"P", 3}, {"R", 1}, {"Q", 0}});
  EXPECT_EQ(Text(Val(list)), R"([{"id":"P","quantity":7},{"id":"Q","quantity":1},"P",)"
                             R"({"id":"R","quantity":3,"sellable":3}])");
}

}  // namespace
}  // namespace mv
