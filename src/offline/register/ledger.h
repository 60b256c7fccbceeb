// The register's shift as the cashier sees it: the server's last shift record
// with every queued register operation applied on top, in queue order.
//
// Nothing here is stored. The view is rebuilt from the stored server shift and
// the pending operations, so it can never drift from what the push will send.
// Sale amounts are whole numbers in the catalogue's price unit; cash amounts
// are doubles kept to two decimals by round2 after every step. The stock
// overlay lowers the stock that catalogue answers show by the quantities of
// sales the server has not seen yet, so nothing is sold twice.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "offline/base/json.h"
#include "offline/store/outbox_row.h"

namespace mv {

// One line of a sale.
struct Line {
  std::string ProductID;  // trimmed
  std::string Name;
  int64_t Price = 0;
  int64_t Qty = 0;    // above 0
  std::string Size;   // trimmed, may be empty
  std::string Color;  // trimmed, may be empty

  // Price x Qty (saturating at the int64 limits).
  int64_t Sum() const;
  // The form written back into a queued sale: product_id, qty, price, name,
  // and size and color (both) when either is non-empty.
  Obj Item() const;
  // The form shown in a local answer: product_id, name, price, qty, sum, and
  // size and color under the same rule.
  Obj JSON() const;
};

// What the local catalogue knows of a product.
struct ProductInfo {
  std::string Name;
  int64_t Price = 0;
  bool Found = false;
};
using ProductLookup = std::function<ProductInfo(const std::string& productID)>;

// The merge key of a line: the id, then size and colour trimmed and
// lower-cased, separated by zero bytes.
std::string lineKey(std::string_view productID, std::string_view size, std::string_view color);

// The lines of a sale body's `items`, merged by lineKey in order of first
// appearance; the first element of a key fixes price and name. `lookup` (may
// be empty) is asked only when that element lacks `price` or `name`.
std::vector<Line> SaleLines(const Obj& data, const ProductLookup& lookup = {});
// The sum of Sum() over the lines.
int64_t SaleTotal(const std::vector<Line>& lines);
// The body's `discount` as a whole number, 0 when below 0, at most `total`.
int64_t SaleDiscount(const Obj& data, int64_t total);

struct Split {
  int64_t cash = 0;
  int64_t card = 0;
  bool operator==(const Split&) const = default;
};
// How `net` was paid: cheque (0, 0); the body's own cash/card when either is
// non-zero; else all by card for pay "card", all in cash otherwise.
Split SaleSplit(const Obj& data, int64_t net);

// What a sale body adds to a shift, from its data alone: the sum of its lines
// (read without lookup), the discount, the amount due and how it was paid.
struct SaleSums {
  int64_t items = 0;
  int64_t discount = 0;
  int64_t total = 0;  // items - discount
  Split paid;
  bool cheque = false;  // pay is "cheque"
};
SaleSums SaleSumsOf(const Obj& data);

// x to two decimals, halves away from zero (0.125 -> 0.13, -0.125 -> -0.13).
// Never infinite or NaN: infinities become the largest finite value of their
// sign and NaN 0, so every shift the ledger builds is finite JSON.
double round2(double x);
// The sixteen-key totals object, all zero.
Obj emptyTotals();
// The shift's totals object, created with emptyTotals when missing or not an
// object. The reference is valid until the shift gains another key.
Obj& totalsOf(Obj& shift);
// expected = round2(expected + delta), on the shift and on its totals.
void addExpected(Obj& shift, double delta);

// The open shift after the queued operations, and the shift that the last
// queued closing closed; either may be absent.
struct ShiftView {
  std::optional<Obj> current;
  std::optional<Obj> closed;
};

// A fold over queued operations in progress. ApplyLedger is LedgerStart
// followed by LedgerStep for each operation; keeping the state lets a caller
// that has already folded a prefix of the queue apply only what is new.
struct LedgerState {
  ShiftView view;
  int64_t number = 0;  // the number the last opening used, or the start value
};
// The state before any operation: a copy of `serverShift`, and the larger of
// `lastNumber` and the server shift's `number`.
LedgerState LedgerStart(const std::optional<Obj>& serverShift, int64_t lastNumber);
// Applies one operation by its kind's rule; unknown kinds change nothing.
// `sums`, when given for a sale, must be SaleSumsOf(op.Data) (kept by a
// caller that folds the same operation more than once).
void LedgerStep(LedgerState& state, const PendingOp& op, const SaleSums* sums = nullptr);

// The shift after all `ops` (in queue order) applied to `serverShift`, which
// is not changed.
ShiftView ApplyLedger(const std::optional<Obj>& serverShift, const std::vector<PendingOp>& ops,
                      int64_t lastNumber);

// Product id -> quantity of queued sales (ids as sent, not trimmed; only
// quantities above 0).
using PendingQtyMap = std::unordered_map<std::string, int64_t>;
PendingQtyMap PendingQty(const std::vector<PendingOp>& ops);
// A copy of `product` with `quantity` (and `sellable` when present) lowered
// by `qty`, written as integers; the product unchanged when qty <= 0.
Obj ApplyStock(const Obj& product, int64_t qty);
// Replaces, in place, every object of `list` whose `id` has a pending
// quantity by ApplyStock of it.
void overlay(Arr& list, const PendingQtyMap& pendingQty);

}  // namespace mv
