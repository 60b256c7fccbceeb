// The register ledger on arbitrary operation data. The input is pieces cut
// at line feeds: the server's shift (JSON), the last shift number, then one
// operation per piece, its first byte the kind (s sale, c cash, u cash_undo,
// o shift_open, x shift_close, anything else a queued panel write) and the
// rest its data as stored. Whatever the data, every sale's lines and sums
// stay in range, the shifts built hold only finite numbers and write as
// standard JSON, and folding the queue one step at a time gives the same
// shifts as ApplyLedger.
#include <charconv>
#include <cmath>

#include "fuzz_check.h"
#include "offline/register/ledger.h"

namespace {

using namespace mv;

void requireFinite(const Val& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      MV_REQUIRE(std::isfinite(v.get_double()));
      break;
    case boost::json::kind::array:
      for (const Val& e : v.get_array()) requireFinite(e);
      break;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) requireFinite(kv.value());
      break;
    default:
      break;
  }
}

// An answer the page can read: finite, standard JSON, and read back the same.
void requireReadable(const Obj& o) {
  requireFinite(Val(o));
  const std::string t = Text(o);
  MV_REQUIRE(t != "null");
  MV_REQUIRE(fuzz::strictJson(t));
  std::optional<Obj> back = ParseJ(t);
  MV_REQUIRE(back && Text(*back) == t);
}

void checkSale(const Obj& data) {
  const ProductLookup lookup = [](const std::string& id) {
    return ProductInfo{"looked up " + id, static_cast<int64_t>(id.size()) * 1000, !id.empty()};
  };
  for (const std::vector<Line>& lines : {SaleLines(data), SaleLines(data, lookup)}) {
    Obj shown;
    Arr items;
    for (const Line& l : lines) {
      MV_REQUIRE(l.Qty > 0);
      MV_REQUIRE(!l.ProductID.empty());
      items.push_back(l.JSON());
      items.push_back(l.Item());
    }
    const int64_t total = SaleTotal(lines);
    const int64_t discount = SaleDiscount(data, total);
    MV_REQUIRE(total < 0 || (discount >= 0 && discount <= total));
    shown["items"] = std::move(items);
    shown["total"] = total;
    shown["discount"] = discount;
    requireReadable(shown);
  }
  const SaleSums s = SaleSumsOf(data);
  MV_REQUIRE(s.items < 0 || (s.discount >= 0 && s.discount <= s.items));
  if (s.cheque) MV_REQUIRE(s.paid == Split{});
}

std::string viewText(const ShiftView& v) {
  return (v.current ? Text(*v.current) : "-") + "|" + (v.closed ? Text(*v.closed) : "-");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> p = fuzz::pieces(fuzz::textOf(data, size), '\n', 64);
  std::optional<Obj> server = ParseJ(p[0]);
  int64_t last = 0;
  if (p.size() > 1) std::from_chars(p[1].data(), p[1].data() + p[1].size(), last);

  std::vector<PendingOp> ops;
  for (size_t i = 2; i < p.size(); ++i) {
    std::string_view piece = p[i];
    if (piece.empty()) continue;
    const char* kind = "http";
    switch (piece[0]) {
      case 's': kind = "sale"; break;
      case 'c': kind = "cash"; break;
      case 'u': kind = "cash_undo"; break;
      case 'o': kind = "shift_open"; break;
      case 'x': kind = "shift_close"; break;
    }
    // As OutboxRow::Op reads a stored row: data that is no object is empty.
    PendingOp op{"r" + std::to_string(i), kind, ParseJ(piece.substr(1)).value_or(Obj()), "",
                 static_cast<int64_t>(i) * 1000, "fuzz"};
    if (op.Kind == "sale") checkSale(op.Data);
    ops.push_back(std::move(op));
  }

  const ShiftView view = ApplyLedger(server, ops, last);
  if (view.current) requireReadable(*view.current);
  if (view.closed) requireReadable(*view.closed);

  // The fold a caller keeps (sums given for sales) ends where ApplyLedger does.
  LedgerState st = LedgerStart(server, last);
  for (const PendingOp& op : ops) {
    SaleSums sums = SaleSumsOf(op.Data);
    LedgerStep(st, op, op.Kind == "sale" ? &sums : nullptr);
  }
  MV_REQUIRE(viewText(st.view) == viewText(view));

  for (const auto& [id, qty] : PendingQty(ops)) {
    MV_REQUIRE(qty > 0);
    if (server) requireReadable(ApplyStock(*server, qty));
  }
  return 0;
}
