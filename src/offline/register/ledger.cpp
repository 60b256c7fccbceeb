// Shift arithmetic and the stock overlay. Every rule here works on copies: the
// stored server shift and the queued rows are never changed by a read.
#include "offline/register/ledger.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace mv {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Whole-number arithmetic saturates: a page can send any price and quantity,
// and a wrapped total would be worse than a capped one.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kMax : kMin;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return ((a < 0) != (b < 0)) ? kMin : kMax;
}

int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? kMax : kMin;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string lowerTrim(std::string_view s) {
  std::string t = trim(s);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

// jInt of a member that may be missing.
int64_t intOf(const Val* v) {
  double d = v ? vNum(*v) : 0;
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

// o[key] = jInt(o, key) + delta, with one look-up: folding a long queue is
// mostly member look-ups in the totals.
void addInt(Obj& o, std::string_view key, int64_t delta) {
  if (Val* v = o.if_contains(key)) {
    *v = satAdd(intOf(v), delta);
    return;
  }
  o.emplace(key, delta);
}

void putVariant(Obj& o, const Line& l) {
  if (l.Size.empty() && l.Color.empty()) return;
  o["size"] = l.Size;
  o["color"] = l.Color;
}

// The entry list of a shift, created when missing or not a list.
Arr& entriesOf(Obj& shift) {
  Val& v = shift["entries"];
  if (!v.is_array()) v = Arr();
  return v.as_array();
}

void applyOpen(LedgerState& st, const PendingOp& op) {
  if (st.view.current) return;  // a second opening while one is open is ignored
  double o = round2(jNum(op.Data, "opening"));
  Obj totals = emptyTotals();
  totals["expected"] = o;
  st.number = satAdd(st.number, 1);
  Obj s;
  s["id"] = op.ClientRef;
  s["number"] = st.number;
  s["status"] = "open";
  s["opened_at"] = op.At;
  s["opened_by"] = op.By;
  s["opening"] = o;
  s["closed_at"] = int64_t{0};
  s["closed_by"] = "";
  s["note"] = "";
  s["totals"] = std::move(totals);
  s["expected"] = o;
  s["entries"] = Arr();
  s["local"] = true;
  st.view.current = std::move(s);
}

void applyCash(Obj& shift, const PendingOp& op) {
  double a = round2(jNum(op.Data, "amount"));
  bool in = jStr(op.Data, "type") == "in";
  Obj e;
  e["id"] = op.ClientRef;
  e["type"] = in ? "in" : "out";
  e["kind"] = jStr(op.Data, "kind");
  e["amount"] = a;
  e["note"] = jStr(op.Data, "note");
  e["by"] = op.By;
  e["at"] = op.At;
  e["undone"] = false;
  entriesOf(shift).push_back(std::move(e));
  const char* key = in ? "pay_in" : "pay_out";
  Obj& t = totalsOf(shift);
  t[key] = round2(jNum(t, key) + a);
  addExpected(shift, in ? a : -a);
}

void applyUndo(Obj& shift, const PendingOp& op) {
  std::string id = jStr(op.Data, "id");
  Val* ev = shift.if_contains("entries");
  if (!ev || !ev->is_array()) return;
  for (Val& v : ev->as_array()) {
    if (!v.is_object()) continue;
    Obj& e = v.as_object();
    if (jStr(e, "id") != id || jBool(e, "undone")) continue;
    e["undone"] = true;
    double a = jNum(e, "amount");
    bool in = jStr(e, "type") == "in";
    const char* key = in ? "pay_in" : "pay_out";
    Obj& t = totalsOf(shift);
    t[key] = round2(jNum(t, key) - a);
    addExpected(shift, in ? -a : a);
    return;
  }
}

void applySale(Obj& shift, const SaleSums& s) {
  Obj& tot = totalsOf(shift);
  addInt(tot, "sales", 1);
  addInt(tot, "items_total", s.items);
  addInt(tot, "discounts", s.discount);
  addInt(tot, "total", s.total);
  addInt(tot, "net", s.total);
  addInt(tot, "cash", s.paid.cash);
  addInt(tot, "card", s.paid.card);
  if (s.cheque) addInt(tot, "cheque", s.total);
  // Only the cash part of a sale enters the drawer.
  addExpected(shift, static_cast<double>(s.paid.cash));
}

void applyClose(LedgerState& st, const PendingOp& op) {
  Obj& s = *st.view.current;
  double k = round2(jNum(op.Data, "counted"));
  double expected = jNum(s, "expected");
  s["status"] = "closed";
  s["closed_at"] = op.At;
  s["closed_by"] = op.By;
  s["note"] = jStr(op.Data, "note");
  s["counted"] = k;
  s["diff"] = round2(k - expected);
  st.view.closed = std::move(st.view.current);
  st.view.current.reset();
}

}  // namespace

int64_t Line::Sum() const { return satMul(Price, Qty); }

Obj Line::Item() const {
  Obj o;
  o["product_id"] = ProductID;
  o["qty"] = Qty;
  o["price"] = Price;
  o["name"] = Name;
  putVariant(o, *this);
  return o;
}

Obj Line::JSON() const {
  Obj o;
  o["product_id"] = ProductID;
  o["name"] = Name;
  o["price"] = Price;
  o["qty"] = Qty;
  o["sum"] = Sum();
  putVariant(o, *this);
  return o;
}

std::string lineKey(std::string_view productID, std::string_view size, std::string_view color) {
  std::string k(productID);
  k.push_back('\0');
  k += lowerTrim(size);
  k.push_back('\0');
  k += lowerTrim(color);
  return k;
}

std::vector<Line> SaleLines(const Obj& data, const ProductLookup& lookup) {
  std::vector<Line> lines;
  const Arr* items = jArr(data, "items");
  if (!items) return lines;
  std::unordered_map<std::string, size_t> at;
  for (const Val& v : *items) {
    if (!v.is_object()) continue;
    const Obj& el = v.as_object();
    std::string pid = trim(jStr(el, "product_id"));
    int64_t q = jInt(el, "qty");
    if (pid.empty() || q <= 0) continue;
    std::string size = trim(jStr(el, "size"));
    std::string color = trim(jStr(el, "color"));
    auto [it, fresh] = at.try_emplace(lineKey(pid, size, color), lines.size());
    if (!fresh) {
      Line& l = lines[it->second];
      l.Qty = satAdd(l.Qty, q);
      continue;
    }
    // Only the first element of a key can fix price and name, so only it may
    // need the catalogue.
    ProductInfo found;
    if ((!has(el, "price") || !has(el, "name")) && lookup) found = lookup(pid);
    Line l;
    l.ProductID = std::move(pid);
    l.Qty = q;
    l.Size = std::move(size);
    l.Color = std::move(color);
    if (has(el, "price"))
      l.Price = jInt(el, "price");
    else if (found.Found)
      l.Price = found.Price;
    l.Name = jStr(el, "name");
    if (l.Name.empty() && found.Found) l.Name = found.Name;
    lines.push_back(std::move(l));
  }
  return lines;
}

int64_t SaleTotal(const std::vector<Line>& lines) {
  int64_t s = 0;
  for (const Line& l : lines) s = satAdd(s, l.Sum());
  return s;
}

int64_t SaleDiscount(const Obj& data, int64_t total) {
  int64_t d = jInt(data, "discount");
  if (d < 0) d = 0;
  if (d > total) d = total;
  return d;
}

Split SaleSplit(const Obj& data, int64_t net) {
  std::string pay = jStr(data, "pay");
  if (pay == "cheque") return {0, 0};
  int64_t c = jInt(data, "cash"), k = jInt(data, "card");
  if (c != 0 || k != 0) return {c, k};
  if (pay == "card") return {0, net};
  return {net, 0};
}

SaleSums SaleSumsOf(const Obj& data) {
  SaleSums s;
  s.items = SaleTotal(SaleLines(data));  // a queued sale carries its names and prices
  s.discount = SaleDiscount(data, s.items);
  s.total = satSub(s.items, s.discount);
  s.paid = SaleSplit(data, s.total);
  s.cheque = jStr(data, "pay") == "cheque";
  return s;
}

double round2(double x) {
  // Every cash figure of a shift passes through here, and each must stay a
  // finite number: one infinite figure makes the whole shift (and any answer
  // holding it) unwritable as JSON. Sums beyond the range are held at its
  // ends, as whole-number sums are.
  if (std::isnan(x)) return 0;
  if (std::isinf(x)) return std::copysign(std::numeric_limits<double>::max(), x);
  double scaled = x * 100;
  // Beyond about 9e15 a double has no hundredths left to round.
  if (!std::isfinite(scaled)) return x;
  return std::round(scaled) / 100;
}

Obj emptyTotals() {
  Obj t;
  for (const char* k : {"sales", "items_total", "discounts", "total", "cash", "card", "voids",
                        "void_amount", "refunds", "refund_cash", "refund_card", "net"})
    t[k] = int64_t{0};
  for (const char* k : {"vat", "pay_in", "pay_out", "expected"}) t[k] = 0.0;
  return t;
}

Obj& totalsOf(Obj& shift) {
  Val& v = shift["totals"];
  if (!v.is_object()) v = emptyTotals();
  return v.as_object();
}

void addExpected(Obj& shift, double delta) {
  double e = round2(jNum(shift, "expected") + delta);
  shift["expected"] = e;
  totalsOf(shift)["expected"] = e;
}

LedgerState LedgerStart(const std::optional<Obj>& serverShift, int64_t lastNumber) {
  LedgerState st;
  st.view.current = serverShift;
  int64_t n = serverShift ? jInt(*serverShift, "number") : 0;
  st.number = lastNumber > n ? lastNumber : n;
  return st;
}

void LedgerStep(LedgerState& st, const PendingOp& op, const SaleSums* sums) {
  // A queued operation applies to whichever shift is open at its place in the
  // queue; its ShiftRef is deliberately not consulted.
  if (op.Kind == "shift_open") return applyOpen(st, op);
  if (!st.view.current) return;
  if (op.Kind == "cash") return applyCash(*st.view.current, op);
  if (op.Kind == "cash_undo") return applyUndo(*st.view.current, op);
  if (op.Kind == "sale") return applySale(*st.view.current, sums ? *sums : SaleSumsOf(op.Data));
  if (op.Kind == "shift_close") return applyClose(st, op);
}

ShiftView ApplyLedger(const std::optional<Obj>& serverShift, const std::vector<PendingOp>& ops,
                      int64_t lastNumber) {
  LedgerState st = LedgerStart(serverShift, lastNumber);
  for (const PendingOp& op : ops) LedgerStep(st, op);
  return std::move(st.view);
}

PendingQtyMap PendingQty(const std::vector<PendingOp>& ops) {
  PendingQtyMap m;
  for (const PendingOp& op : ops) {
    if (op.Kind != "sale") continue;
    const Arr* items = jArr(op.Data, "items");
    if (!items) continue;
    for (const Val& v : *items) {
      if (!v.is_object()) continue;
      std::string pid = jStr(v.as_object(), "product_id");
      int64_t q = jInt(v.as_object(), "qty");
      if (pid.empty() || q <= 0) continue;
      int64_t& sum = m[pid];
      sum = satAdd(sum, q);
    }
  }
  return m;
}

Obj ApplyStock(const Obj& product, int64_t qty) {
  if (qty <= 0) return product;
  Obj p = product;
  p["quantity"] = satSub(jInt(product, "quantity"), qty);
  if (has(product, "sellable")) p["sellable"] = satSub(jInt(product, "sellable"), qty);
  return p;
}

void overlay(Arr& list, const PendingQtyMap& pendingQty) {
  if (pendingQty.empty()) return;
  for (Val& v : list) {
    if (!v.is_object()) continue;
    auto it = pendingQty.find(jStr(v.as_object(), "id"));
    if (it == pendingQty.end() || it->second <= 0) continue;
    v = ApplyStock(v.as_object(), it->second);
  }
}

}  // namespace mv
