/*
 * Checks how a queue of offline writes is folded into a shift record: first single steps such as
 * rounding, line merging and payment splits, then shifts worked by hand, then random queues. For
 * the random part RandomQueue builds each operation twice, as JSON for ApplyLedger and as plain
 * fields for RefFold, and Diff lists where the two results part. Operations take effect in queue
 * order, and cash, undo, sale and close do nothing without an open shift.
 */
#include "offline/register/ledger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace mv {
namespace {

// Malformed JSON fails the test but does not stop it: EXPECT_TRUE goes on, and value_or supplies
// an empty object instead of reading an empty optional.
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
  // Three of the five operations count: one has the wrong kind and one sale has no items array.
  // Inside a sale, an empty id, the bare 7, R's -2 and a quantity of 0.5 add nothing.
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

// ---------------------------------------------------------------- lines and money

TEST(RoundTest, HalvesGoAwayFromZero) {
  struct Case {
    double in, out;
  } cases[] = {{0.125, 0.13},  {-0.125, -0.13}, {100.125, 100.13}, {2.5, 2.5},
               {0.004, 0},     {-0.005, -0.01}, {1999.999, 2000},  {0, 0},
               {120.5, 120.5}, {1e300, 1e300}};
  // 0.125 is an exact half in binary, 12.5 hundredths, and must give 0.13, not the 0.12 of
  // round-half-to-even.
  for (const Case& c : cases) EXPECT_EQ(round2(c.in), c.out) << c.in;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(round2(inf), std::numeric_limits<double>::max());
  EXPECT_EQ(round2(-inf), -std::numeric_limits<double>::max());
  EXPECT_EQ(round2(std::nan("")), 0);
}

// A shift with one infinite figure cannot be written as JSON at all: the
// register would read "null" for its shift and its report.
TEST(ApplyLedgerTest, HugeCashFiguresStayFiniteJSON) {
  auto op = [](const char* ref, const char* kind, const char* data) {
    PendingOp o;
    o.ClientRef = ref;
    o.Kind = kind;
    o.Data = ParseJ(data).value();
    o.At = 1;
    return o;
  };
  std::vector<PendingOp> ops = {op("o", "shift_open", R"({"opening":1e308})"),
                                op("c1", "cash", R"({"amount":1e308,"type":"in"})"),
                                op("c2", "cash", R"({"amount":1e308,"type":"in"})"),
                                op("u", "cash_undo", R"({"id":"c1"})"),
                                op("c3", "cash", R"({"amount":-1e308,"type":"out"})")};
  // Each prefix is folded from nothing, so the open shift is checked after one operation, then
  // two, and so on. The first cash-in already overflows: 1e308 + 1e308 is above the largest
  // double, about 1.8e308.
  for (size_t n = 1; n <= ops.size(); ++n) {
    std::vector<PendingOp> prefix(ops.begin(), ops.begin() + n);
    ShiftView v = ApplyLedger(std::nullopt, prefix, 0);
    ASSERT_TRUE(v.current);
    std::string text = Text(*v.current);
    SCOPED_TRACE(text);
    std::optional<Obj> back = ParseJ(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::isfinite(jNum(*back, "expected")));
    EXPECT_TRUE(std::isfinite(jNum(jObj(*back, "totals"), "pay_in")));
    ops.push_back(op("k", "shift_close", R"({"counted":-1e308})"));
    v = ApplyLedger(std::nullopt, ops, 0);
    // Taken off again so that the loop bound ops.size() does not grow with each pass.
    ops.pop_back();
    ASSERT_TRUE(v.closed);
    ASSERT_TRUE(ParseJ(Text(*v.closed)));
    EXPECT_TRUE(std::isfinite(jNum(*v.closed, "diff")));
  }
}

// Ids are trimmed and sizes compared without spaces or case, so " A " in size " l " joins A in
// size L: 2 + 1 = 3. The first item seen sets price and name, so 999 and "Other" are dropped. A
// quantity of 0 or 0.5, an empty id and a non-object give no line.
TEST(SaleLinesTest, MergesByProductAndVariantIgnoringCaseAndSpaces) {
  std::vector<Line> lines = SaleLines(J(R"({"items":[
      {"product_id":"A","qty":2,"size":"L","price":100,"name":"Shirt"},
      {"product_id":" A ","qty":1,"size":" l ","price":999,"name":"Other"},
      {"product_id":"A","qty":1,"size":"M","price":100,"name":"Shirt"},
      {"product_id":"A","qty":0,"size":"L"},
      {"product_id":"","qty":4},
      {"product_id":"B","qty":0.5},
      "not an object",
      {"product_id":"B","qty":"2","price":"30","name":"Cap","color":"Red"}]})"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Text(Val(lines[0].Item())),
            R"({"color":"","name":"Shirt","price":100,"product_id":"A","qty":3,"size":"L"})");
  EXPECT_EQ(lines[1].Size, "M");
  EXPECT_EQ(lines[1].Qty, 1);
  EXPECT_EQ(
      Text(Val(lines[2].JSON())),
      R"({"color":"Red","name":"Cap","price":30,"product_id":"B","qty":2,"size":"","sum":60})");
  EXPECT_EQ(SaleTotal(lines), 300 + 100 + 60);
  // With neither color nor size set, both keys are left out, while the first line above, which has
  // just a size, also writes an empty color.
  EXPECT_EQ(Text(Val(Line{"C", "n", 5, 2}.Item())),
            R"({"name":"n","price":5,"product_id":"C","qty":2})");
}

TEST(SaleLinesTest, LooksUpOnlyWhenPriceOrNameIsMissing) {
  std::vector<std::string> asked;
  ProductLookup lookup = [&](const std::string& id) {
    asked.push_back(id);
    if (id == "unknown") return ProductInfo{};
    return ProductInfo{"Cat " + id, 70, true};
  };
  std::vector<Line> lines = SaleLines(J(R"({"items":[
      {"product_id":"full","qty":1,"price":5,"name":"Given"},
      {"product_id":"noprice","qty":1,"name":"Given"},
      {"product_id":"noname","qty":1,"price":5},
      {"product_id":"emptyname","qty":1,"price":5,"name":""},
      {"product_id":"unknown","qty":1},
      {"product_id":"noname","qty":1}]})"),
                                      lookup);
  // An empty name still counts as given, so "emptyname" is not asked for. "noname" occurs in two
  // items but is asked for once.
  EXPECT_EQ(asked, (std::vector<std::string>{"noprice", "noname", "unknown"}));
  ASSERT_EQ(lines.size(), 5u);
  struct Want {
    std::string name;
    int64_t price, qty;
  } want[] = {{"Given", 5, 1}, {"Given", 70, 1}, {"Cat noname", 5, 2}, {"", 5, 1}, {"", 0, 1}};
  // A lookup fills just the missing part: "noprice" keeps its own name and takes 70, "noname"
  // keeps 5 and takes the looked-up name. "unknown" stays as a line with an empty name and price
  // 0.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].Name, want[i].name) << i;
    EXPECT_EQ(lines[i].Price, want[i].price) << i;
    EXPECT_EQ(lines[i].Qty, want[i].qty) << i;
  }
  EXPECT_TRUE(SaleLines(J(R"({"items":{"product_id":"A","qty":1}})")).empty());
}

TEST(SaleTest, DiscountIsClampedAndSplitFollowsPay) {
  EXPECT_EQ(SaleDiscount(J(R"({"discount":5000})"), 4000), 4000);
  EXPECT_EQ(SaleDiscount(J(R"({"discount":-5})"), 4000), 0);
  EXPECT_EQ(SaleDiscount(J(R"({"discount":"100"})"), 4000), 100);
  EXPECT_EQ(SaleDiscount(J(R"({})"), 4000), 0);
  struct Case {
    const char* body;
    Split want;
  } cases[] = {
      {R"({"pay":"cheque","cash":300})", {0, 0}},
      {R"({"pay":"card","cash":300,"card":500})", {300, 500}},
      {R"({"cash":"0","card":500})", {0, 500}},
      {R"({"pay":"card"})", {0, 1000}},
      {R"({"pay":"cash"})", {1000, 0}},
      {R"({})", {1000, 0}},
      {R"({"pay":"bitcoin"})", {1000, 0}},
  };
  // Split is cash, then card. Cheque wins over the amounts and gives neither; otherwise a non-zero
  // cash or card amount wins over pay, even where 300 + 500 falls short of 1000. Without amounts,
  // "card" puts the whole total on card, and a missing or unknown pay falls back to cash.
  for (const Case& c : cases) EXPECT_EQ(SaleSplit(J(c.body), 1000), c.want) << c.body;
}

TEST(SaleTest, HugeAmountsSaturateInsteadOfWrapping) {
  std::vector<Line> lines = SaleLines(J(
      R"({"items":[{"product_id":"A","qty":1000,"price":9e18},{"product_id":"B","qty":1,"price":9e18}]})"));
  ASSERT_EQ(lines.size(), 2u);
  // 1000 * 9e18 is beyond int64, about 9.22e18. B's 9e18 fits by itself, but adding it to a sum at
  // the limit would overflow, so the total must hold at INT64_MAX too.
  EXPECT_EQ(lines[0].Sum(), INT64_MAX);
  EXPECT_EQ(SaleTotal(lines), INT64_MAX);
}

// ---------------------------------------------------------------- worked shifts

TEST(ApplyLedgerTest, NothingStoredNothingQueued) {
  ShiftView v = ApplyLedger(std::nullopt, {}, 7);
  EXPECT_FALSE(v.current);
  EXPECT_FALSE(v.closed);
}

TEST(ApplyLedgerTest, OpeningCashAndSalesGiveTheExpectedCash) {
  std::vector<PendingOp> ops = {
      Op("shift_open", R"({"opening":500})", "open-1", 1000, "Sara"),
      Op("cash", R"({"amount":120.5,"type":"in","kind":"float","note":"n1"})", "cash-1", 1100,
         "Sara"),
      Op("cash", R"({"amount":"20.25","type":"OUT","kind":"tea"})", "cash-2", 1200, "Ali"),
      Op("sale", R"({"items":[{"product_id":"A","qty":3,"price":1000,"name":"a"}],"pay":"card"})"),
      Op("sale",
         R"({"items":[{"product_id":"B","qty":1,"price":1500,"name":"b"}],"pay":"cash","discount":100})"),
  };
  // Expected cash is opening plus cash-in minus cash-out plus the cash part of sales: 500 + 120.5
  // - 20.25 + (1500 - 100) = 2000.25. The 3000 paid by card counts in total but not here. The
  // number is one above the last number 0, and the id is the opening operation's reference.
  ShiftView v = ApplyLedger(std::nullopt, ops, 0);
  ASSERT_TRUE(v.current);
  EXPECT_FALSE(v.closed);
  EXPECT_EQ(
      Text(*v.current),
      R"({"closed_at":0,"closed_by":"","entries":[)"
      R"({"amount":120.5,"at":1100,"by":"Sara","id":"cash-1","kind":"float","note":"n1","type":"in","undone":false},)"
      R"({"amount":20.25,"at":1200,"by":"Ali","id":"cash-2","kind":"tea","note":"","type":"out","undone":false}],)"
      R"("expected":2000.25,"id":"open-1","local":true,"note":"","number":1,)"
      R"("opened_at":1000,"opened_by":"Sara","opening":500,"status":"open",)"
      R"("totals":{"card":3000,"cash":1400,"discounts":100,"expected":2000.25,"items_total":4500,)"
      R"("net":4400,"pay_in":120.5,"pay_out":20.25,"refund_card":0,"refund_cash":0,"refunds":0,)"
      R"("sales":2,"total":4400,"vat":0,"void_amount":0,"voids":0}})");

  // Undo the cash-in; a second undo of the same entry is ignored.
  ops.push_back(Op("cash_undo", R"({"id":"cash-1"})"));
  ops.push_back(Op("cash_undo", R"({"id":"cash-1"})"));
  v = ApplyLedger(std::nullopt, ops, 0);
  const Obj& s = *v.current;
  // 2000.25 - 120.5 = 1879.75; a second undo that took effect would give 1759.25.
  EXPECT_EQ(jNum(s, "expected"), 1879.75);
  EXPECT_EQ(jNum(*jObj(s, "totals"), "pay_in"), 0);
  EXPECT_EQ(jNum(*jObj(s, "totals"), "expected"), 1879.75);
  ASSERT_EQ(jArr(s, "entries")->size(), 2u);
  EXPECT_TRUE(jBool((*jArr(s, "entries"))[0].as_object(), "undone"));

  // Undoing the cash-out puts the money back.
  ops.push_back(Op("cash_undo", R"({"id":"cash-2"})"));
  v = ApplyLedger(std::nullopt, ops, 0);
  EXPECT_EQ(jNum(*v.current, "expected"), 1900);
  EXPECT_EQ(jNum(*jObj(*v.current, "totals"), "pay_out"), 0);
}

TEST(ApplyLedgerTest, ChequeAndSplitSales) {
  std::vector<PendingOp> ops = {
      Op("shift_open", R"({"opening":100.125})", "o"),
      Op("sale", R"({"items":[{"product_id":"A","qty":1,"price":800,"name":"a"}],"pay":"cheque"})"),
      Op("sale",
         R"({"items":[{"product_id":"A","qty":1,"price":1000,"name":"a"}],"cash":300,"card":500})"),
  };
  // The opening is rounded before it is used, so expected is 100.13 + 300 = 400.13. The cheque's
  // 800 goes under its own key and leaves expected cash alone. The split sale adds its full 1000
  // to total though its parts make 800.
  ShiftView v = ApplyLedger(std::nullopt, ops, 0);
  const Obj& s = *v.current;
  const Obj& t = *jObj(s, "totals");
  EXPECT_EQ(jNum(s, "opening"), 100.13);
  EXPECT_EQ(
      Text(t),
      R"({"card":500,"cash":300,"cheque":800,"discounts":0,"expected":400.13,"items_total":1800,)"
      R"("net":1800,"pay_in":0,"pay_out":0,"refund_card":0,"refund_cash":0,"refunds":0,)"
      R"("sales":2,"total":1800,"vat":0,"void_amount":0,"voids":0})");
}

TEST(ApplyLedgerTest, CloseThenOpenNumbersAboveLastNumberAndKeepsServerKeys) {
  std::optional<Obj> server = J(R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaa","number":41,"status":"open",
      "opening":10,"expected":60,"register":"front",
      "totals":{"sales":1,"cash":50,"voids":2,"void_amount":70,"vat":4.5,"expected":60,"extra":"x"},
      "entries":[{"id":"bbbbbbbbbbbbbbbbbbbbbbbb","type":"in","amount":5,"undone":"true"}]})");
  std::string before = Text(*server);
  std::vector<PendingOp> ops = {
      Op("cash_undo", R"({"id":"bbbbbbbbbbbbbbbbbbbbbbbb"})"),  // already undone: ignored
      Op("sale", R"({"items":[{"product_id":"A","qty":1,"price":40}]})"),
      Op("shift_close", R"({"counted":99.999,"note":"short"})", "close", 5000, "Ali"),
      Op("cash", R"({"amount":5,"type":"in"})"),  // no shift: nothing
      Op("sale", R"({"items":[{"product_id":"A","qty":1,"price":40}]})"),
      Op("shift_open", R"({"opening":0})", "open-2", 6000, "Sara"),
      Op("shift_open", R"({"opening":70})", "open-3"),  // one is open: ignored
  };
  // The first sale names no pay, so its 40 is cash: cash is 50 + 40 = 90 and expected 60 + 40 =
  // 100. The counted 99.999 rounds to 100, so diff is 0. Extra server keys such as register, and
  // figures these operations do not touch, such as vat, are carried over.
  ShiftView v = ApplyLedger(server, ops, 45);
  EXPECT_EQ(Text(*server), before);
  ASSERT_TRUE(v.closed);
  EXPECT_EQ(
      Text(*v.closed),
      R"({"closed_at":5000,"closed_by":"Ali","counted":100,"diff":0,)"
      R"("entries":[{"amount":5,"id":"bbbbbbbbbbbbbbbbbbbbbbbb","type":"in","undone":"true"}],)"
      R"("expected":100,"id":"aaaaaaaaaaaaaaaaaaaaaaaa","note":"short","number":41,"opening":10,)"
      R"("register":"front","status":"closed",)"
      R"("totals":{"card":0,"cash":90,"discounts":0,"expected":100,"extra":"x","items_total":40,)"
      R"("net":40,"sales":2,"total":40,"vat":4.5,"void_amount":70,"voids":2}})");
  ASSERT_TRUE(v.current);
  EXPECT_EQ(jStr(*v.current, "id"), "open-2");
  // The new number is one above the larger of the last number and the server shift's own: max(45,
  // 41) + 1 = 46.
  EXPECT_EQ(jInt(*v.current, "number"), 46);
  EXPECT_TRUE(jBool(*v.current, "local"));
  // Expected 0 shows that the sale between close and open was not saved up for the next shift, and
  // that the second opening of 70 was dropped.
  EXPECT_EQ(jNum(*v.current, "expected"), 0);
  EXPECT_EQ(jArr(*v.current, "entries")->size(), 0u);
}

TEST(ApplyLedgerTest, WritesWithoutAShiftChangeNothing) {
  // The undo names "r", the default reference of the cash operation, so it would find a target if
  // that cash had been recorded.
  std::vector<PendingOp> ops = {
      Op("cash", R"({"amount":5,"type":"in"})"),
      Op("sale", R"({"items":[{"product_id":"A","qty":1,"price":40}]})"),
      Op("cash_undo", R"({"id":"r"})"),
      Op("shift_close", R"({"counted":1})"),
      Op("http", R"({"method":"POST"})"),
  };
  ShiftView v = ApplyLedger(std::nullopt, ops, 3);
  EXPECT_FALSE(v.current);
  EXPECT_FALSE(v.closed);
}

TEST(ApplyLedgerTest, ServerShiftWithoutTotalsOrEntriesGainsThem) {
  // Totals and entries are present but of the wrong type, and expected is missing; the fold
  // replaces the first two and counts expected from 0.
  std::optional<Obj> server = J(R"({"id":"s","number":"2","totals":[],"entries":null})");
  ShiftView v = ApplyLedger(server, {Op("cash", R"({"amount":1.5,"type":"in"})", "c")}, 0);
  EXPECT_EQ(jArr(*v.current, "entries")->size(), 1u);
  EXPECT_EQ(jNum(*jObj(*v.current, "totals"), "pay_in"), 1.5);
  EXPECT_EQ(jNum(*v.current, "expected"), 1.5);
  v = ApplyLedger(server, {Op("shift_close", "{}"), Op("shift_open", "{}", "o")}, 0);
  EXPECT_EQ(jInt(*v.current, "number"), 3);
}

// ---------------------------------------------------------------- reference model
//
// A naive fold written without the JSON shift record: plain fields, the rules
// restated from the docs, compared with ApplyLedger on random queues.

double r2(double x) { return std::round(x * 100) / 100; }

struct RefEntry {
  std::string id;
  bool in = false;
  double amount = 0;
  bool undone = false;
};

struct RefShift {
  std::string id, status = "open";
  int64_t number = 0;
  double opening = 0, expected = 0, payIn = 0, payOut = 0, counted = 0, diff = 0;
  int64_t sales = 0, itemsTotal = 0, discounts = 0, total = 0, net = 0, cash = 0, card = 0;
  int64_t cheque = 0;
  // hasCheque is kept apart from the cheque sum because the ledger's totals must gain that key
  // with the first cheque sale, even one whose total is 0.
  bool hasCheque = false, local = false;
  std::vector<RefEntry> entries;
};

// A generated operation: its JSON for the ledger and the plain facts for the
// reference.
struct Gen {
  // op is what the ledger reads. The fields below hold the same facts for RefFold, which takes
  // just the kind and reference from op, so the two must be changed together.
  PendingOp op;
  double amount = 0;  // opening, cash amount or counted
  bool in = false;
  std::string undoID;
  std::vector<std::pair<int64_t, int64_t>> lines;  // price, qty (already merged, all qty > 0)
  int64_t discount = 0, cashPart = 0, cardPart = 0;
  std::string pay;
};

struct RefView {
  std::optional<RefShift> current, closed;
};

RefView RefFold(const std::vector<Gen>& ops, int64_t lastNumber) {
  RefView v;
  int64_t n = lastNumber;
  for (const Gen& g : ops) {
    const std::string& k = g.op.Kind;
    if (k == "shift_open") {
      if (v.current) continue;
      RefShift s;
      s.id = g.op.ClientRef;
      s.number = ++n;
      s.opening = s.expected = r2(g.amount);
      s.local = true;
      v.current = s;
      continue;
    }
    if (!v.current) continue;
    // A reference into v.current: it is dead once the close branch resets the optional, so nothing
    // may use it after that.
    RefShift& s = *v.current;
    if (k == "cash") {
      double a = r2(g.amount);
      s.entries.push_back({g.op.ClientRef, g.in, a, false});
      if (g.in) {
        // Rounded after each addition, so binary error does not build up over a long queue; Diff
        // compares exactly and would report a stray last bit.
        s.payIn = r2(s.payIn + a);
        s.expected = r2(s.expected + a);
      } else {
        s.payOut = r2(s.payOut + a);
        s.expected = r2(s.expected - a);
      }
    } else if (k == "cash_undo") {
      for (RefEntry& e : s.entries) {
        if (e.id != g.undoID || e.undone) continue;
        e.undone = true;
        if (e.in) {
          s.payIn = r2(s.payIn - e.amount);
          s.expected = r2(s.expected - e.amount);
        } else {
          s.payOut = r2(s.payOut - e.amount);
          s.expected = r2(s.expected + e.amount);
        }
        break;
      }
    } else if (k == "sale") {
      int64_t sum = 0;
      for (auto [p, q] : g.lines) sum += p * q;
      // Limits the discount to 0 through sum: with a sum of 2000, -50 becomes 0 and 5000 becomes
      // 2000, which makes t 0.
      int64_t d = std::min(std::max<int64_t>(g.discount, 0), sum);
      int64_t t = sum - d;
      // Starts as all cash, which then holds for "cash", a missing pay, and a "split" whose two
      // parts both came out as 0. The order of the tests matters: cheque comes before the amounts,
      // and the amounts before card.
      int64_t c = t, kd = 0;
      if (g.pay == "cheque") {
        c = 0;
      } else if (g.cashPart || g.cardPart) {
        c = g.cashPart;
        kd = g.cardPart;
      } else if (g.pay == "card") {
        c = 0;
        kd = t;
      }
      s.sales++;
      s.itemsTotal += sum;
      s.discounts += d;
      s.total += t;
      s.net += t;
      s.cash += c;
      s.card += kd;
      if (g.pay == "cheque") {
        s.cheque += t;
        s.hasCheque = true;
      }
      s.expected = r2(s.expected + c);
    } else if (k == "shift_close") {
      s.counted = r2(g.amount);
      s.diff = r2(s.counted - s.expected);
      s.status = "closed";
      // Copied before reset destroys the shift that s refers to. A later close overwrites this
      // copy, so the view holds the latest closed shift.
      v.closed = s;
      v.current.reset();
    }
  }
  return v;
}

// Differences between the ledger's record and the reference, empty when none.
std::string Diff(const std::optional<Obj>& got, const std::optional<RefShift>& want) {
  if (!got || !want) return (got.has_value() == want.has_value()) ? "" : "presence differs; ";
  std::ostringstream d;
  const Obj& s = *got;
  const Obj* t = jObj(s, "totals");
  auto num = [&](const char* name, double g, double w) {
    // No tolerance: both sides must arrive at the same double, and each mismatch is added to the
    // text instead of ending the comparison.
    if (g != w) d << name << " " << g << " != " << w << "; ";
  };
  if (jStr(s, "id") != want->id) d << "id; ";
  if (jStr(s, "status") != want->status) d << "status; ";
  num("number", jInt(s, "number"), want->number);
  num("opening", jNum(s, "opening"), want->opening);
  num("expected", jNum(s, "expected"), want->expected);
  num("totals.expected", jNum(t, "expected"), want->expected);
  num("pay_in", jNum(t, "pay_in"), want->payIn);
  num("pay_out", jNum(t, "pay_out"), want->payOut);
  num("sales", jInt(t, "sales"), want->sales);
  num("items_total", jInt(t, "items_total"), want->itemsTotal);
  num("discounts", jInt(t, "discounts"), want->discounts);
  num("total", jInt(t, "total"), want->total);
  num("net", jInt(t, "net"), want->net);
  num("cash", jInt(t, "cash"), want->cash);
  num("card", jInt(t, "card"), want->card);
  num("cheque", jInt(t, "cheque"), want->cheque);
  // Compared apart from the sum, since a missing key and a key holding 0 read alike through jInt.
  if (has(t, "cheque") != want->hasCheque) d << "cheque presence; ";
  if (jBool(s, "local") != want->local) d << "local; ";
  if (want->status == "closed") {
    num("counted", jNum(s, "counted"), want->counted);
    num("diff", jNum(s, "diff"), want->diff);
  }
  const Arr* es = jArr(s, "entries");
  if (!es || es->size() != want->entries.size()) return d.str() + "entries size; ";
  for (size_t i = 0; i < es->size(); ++i) {
    const Obj& e = (*es)[i].as_object();
    const RefEntry& w = want->entries[i];
    if (jStr(e, "id") != w.id || (jStr(e, "type") == "in") != w.in ||
        jNum(e, "amount") != w.amount || jBool(e, "undone") != w.undone)
      d << "entry " << i << "; ";
  }
  return d.str();
}

std::string Diff(const ShiftView& got, const RefView& want) {
  std::string a = Diff(got.current, want.current), b = Diff(got.closed, want.closed);
  return (a.empty() ? "" : "current: " + a) + (b.empty() ? "" : "closed: " + b);
}

// A random queue: mostly register writes in a plausible order, with stray
// writes while closed, undos of known and unknown entries, odd pay fields.
std::vector<Gen> RandomQueue(std::mt19937& rng, int len) {
  // Gives 0 to n - 1. n must be above 0, as a modulo by zero is undefined; the undo branch tests
  // cashRefs.empty() first for that reason.
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto money = [&] { return pick(200000) / 1000.0; };  // three decimals: rounding matters
  std::vector<Gen> out;
  std::vector<std::string> cashRefs;
  for (int i = 0; i < len; ++i) {
    Gen g;
    std::string ref = "ref-" + std::to_string(i);
    // The share of each kind out of 100 is 12 openings, 23 cash, 10 undos, 45 sales and 10 closes.
    // Shift state is not tracked here, so an opening may come while a shift is open.
    int r = pick(100);
    Obj data;
    if (r < 12) {
      g.op.Kind = "shift_open";
      g.amount = money();
      data["opening"] = g.amount;
    } else if (r < 35) {
      g.op.Kind = "cash";
      g.amount = money();
      g.in = pick(2) == 0;
      // About a third of the amounts go in as text. to_string writes six decimals, so 12.345
      // becomes "12.345000" and loses nothing.
      data["amount"] = pick(3) == 0 ? Val(std::to_string(g.amount)) : Val(g.amount);
      // The ledger must treat "withdraw" as money going out, since in is false for the reference.
      data["type"] = g.in ? "in" : (pick(2) ? "out" : "withdraw");
      data["kind"] = "k";
      // Noted even if no shift is open, so a later undo may name cash that was never recorded.
      cashRefs.push_back(ref);
    } else if (r < 45) {
      g.op.Kind = "cash_undo";
      // With cash references at hand, one undo in four still aims at "missing"; the same reference
      // may be drawn twice, which gives repeated undos.
      g.undoID = (!cashRefs.empty() && pick(4) != 0) ? cashRefs[pick(cashRefs.size())] : "missing";
      data["id"] = g.undoID;
    } else if (r < 90) {
      g.op.Kind = "sale";
      Arr items;
      int nl = 1 + pick(3);
      for (int l = 0; l < nl; ++l) {
        int64_t price = pick(3000), qty = 1 + pick(4);
        Obj it;
        it["product_id"] = "P" + std::to_string(l);  // distinct ids: lines never merge here
        it["qty"] = qty;
        it["price"] = price;
        it["name"] = "n";
        items.push_back(std::move(it));
        g.lines.push_back({price, qty});
      }
      data["items"] = std::move(items);
      // One sale in six has a negative discount; of the rest, a third draw 0 to 8999, which can
      // exceed the sale's sum, and the others get 0.
      g.discount = pick(6) == 0 ? -50 : pick(3) == 0 ? pick(9000) : 0;
      data["discount"] = g.discount;
      static const char* pays[] = {"cash", "card", "cheque", "split", ""};
      g.pay = pays[pick(5)];
      if (g.pay == "split") {
        g.cashPart = pick(500);
        g.cardPart = pick(500);
        data["cash"] = g.cashPart;
        data["card"] = g.cardPart;
      }
      if (!g.pay.empty()) data["pay"] = g.pay;
    } else {
      g.op.Kind = "shift_close";
      g.amount = money();
      data["counted"] = g.amount;
      data["note"] = "n";
    }
    // The ledger sees the data as the store gives it back: parsed from text.
    g.op.Data = J(Text(data));
    g.op.ClientRef = ref;
    g.op.At = 1000 + i;
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<PendingOp> OpsOf(const std::vector<Gen>& gens) {
  std::vector<PendingOp> ops;
  for (const Gen& g : gens) ops.push_back(g.op);
  return ops;
}

TEST(ApplyLedgerReferenceTest, RandomQueuesMatchTheNaiveFold) {
  // A fixed seed makes mt19937 yield the same sequence in each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 400; ++round) {
    std::vector<Gen> gens = RandomQueue(rng, 1 + static_cast<int>(rng() % 60));
    int64_t last = rng() % 5;
    ShiftView got = ApplyLedger(std::nullopt, OpsOf(gens), last);
    RefView want = RefFold(gens, last);
    ASSERT_EQ(Diff(got, want), "") << "round " << round;

    // Folding step by step gives the same as the whole queue at once.
    LedgerState st = LedgerStart(std::nullopt, last);
    for (const Gen& g : gens) LedgerStep(st, g.op);
    ASSERT_EQ(Diff(st.view, want), "") << "round " << round;
    // And so does folding with the sale sums worked out beforehand.
    LedgerState kept = LedgerStart(std::nullopt, last);
    for (const Gen& g : gens) {
      // Worked out for each operation, not just sales, so the result also shows that passing sums
      // with the other kinds has no effect.
      SaleSums sums = SaleSumsOf(g.op.Data);
      LedgerStep(kept, g.op, &sums);
    }
    ASSERT_EQ(Diff(kept.view, want), "") << "round " << round;
  }
}

// Guards the random test against a Diff that reports nothing whatever it is given.
TEST(ApplyLedgerReferenceTest, TheComparisonSeesADifferentQueue) {
  std::mt19937 rng(7);
  std::vector<Gen> gens = RandomQueue(rng, 3);
  // Kind, plain facts and JSON are overwritten together; leftovers from the random draw, such as
  // lines, are not read by RefFold for an opening or a cash entry.
  gens[0].op.Kind = "shift_open";
  gens[0].amount = 10;
  gens[0].op.Data = J(R"({"opening":10})");
  gens[1].op.Kind = "cash";
  gens[1].in = true;
  gens[1].amount = 0.125;
  gens[1].op.Data = J(R"({"amount":0.125,"type":"in"})");
  gens.resize(2);
  ShiftView got = ApplyLedger(std::nullopt, OpsOf(gens), 0);
  EXPECT_EQ(Diff(got, RefFold(gens, 0)), "");
  std::vector<Gen> shorter(gens.begin(), gens.begin() + 1);
  // Without the cash-in the reference stays at 10, while the ledger has 10 + 0.13 = 10.13, as
  // 0.125 is rounded first.
  std::string d = Diff(got, RefFold(shorter, 0));
  EXPECT_NE(d, "");
  EXPECT_NE(d.find("expected 10.13 != 10"), std::string::npos) << d;
}

}  // namespace
}  // namespace mv
