// The register's writes and reads, with or without the internet.
//
// A write is always queued first as an outbox row and then, when the host is
// usable, pushed at once so the cashier gets the server's own answer; without
// the server the answer is built from the ledger, which then already holds the
// new row. Reads ask the server first and fall back to the local view.
#include "offline/register/register.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "offline/register/client_ref.h"
#include "offline/register/shift_view.h"

namespace mv {

namespace {

Val orNull(const std::optional<Obj>& o) { return o ? Val(*o) : Val(nullptr); }

Answer fail(int status, std::string_view message) {
  Obj o;
  o["success"] = false;
  o["message"] = message;
  return Answer{status, Text(o)};
}

Answer needShift(const Texts& t) {
  Obj o;
  o["success"] = false;
  o["need_shift"] = true;
  o["message"] = t.shift_closed;
  return Answer{409, Text(o)};
}

// A server answer that counts as a success: 200 and `success` true.
std::optional<Obj> succeeded(const std::optional<Answer>& a) {
  if (!a || a->status != 200) return std::nullopt;
  std::optional<Obj> o = ParseJ(a->body);
  if (!o || !jBool(*o, "success")) return std::nullopt;
  return o;
}

bool clientError(const std::optional<Answer>& a) {
  return a && a->status >= 400 && a->status <= 499;
}

bool finiteSum(double a, double b) { return std::isfinite(a + b); }

// Whether the cash figures a write of `kind` changes stay finite numbers: an
// infinite one cannot be written as JSON, and the page could not read the
// shift or the answer that tells it the write was saved.
bool cashFits(std::string_view kind, const Obj& data, const std::optional<Obj>& current) {
  const Obj* shift = current ? &*current : nullptr;
  const double expected = jNum(shift, "expected");
  if (kind == "shift_open") return finiteSum(jNum(data, "opening"), 0);
  if (kind == "shift_close") return finiteSum(jNum(data, "counted"), -expected);
  if (kind != "cash") return true;
  const double a = jNum(data, "amount");
  const bool in = jStr(data, "type") == "in";
  return finiteSum(expected, in ? a : -a) &&
         finiteSum(jNum(jObj(shift, "totals"), in ? "pay_in" : "pay_out"), a);
}

// The answer to a write the server refused: the refusal it stored with the
// row, or the result's code (409 when it gave none).
Answer refused(const OutboxRow* row, const Obj* result) {
  std::string message = row ? row->Message : std::string();
  if (message.empty()) {
    int64_t code = jInt(result, "code");
    message = "HTTP " + std::to_string(code != 0 ? code : 409);
  }
  return fail(409, message);
}

}  // namespace

// ---------------------------------------------------------------- operations

Answer Register::op(const StorePtr& st, const std::string& site, std::string_view kind,
                  std::string_view body, const Texts& t) {
  std::optional<Obj> parsed = body.empty() ? std::optional<Obj>(Obj()) : ParseJ(body);
  if (!parsed) return fail(400, t.invalid_input);
  Obj data = std::move(*parsed);

  bool open = false, fits = true;
  std::string shiftRef;
  Obj already;  // the answer to an opening while a shift is open
  withLedger(*st, site, [&](const ShiftView& v) {
    fits = cashFits(kind, data, v.current);
    if (!v.current) return;
    open = true;
    shiftRef = ShiftRefOf(&*v.current);
    if (kind == "shift_open") {
      already["success"] = true;
      already["already"] = true;
      already["shift"] = *v.current;
    }
  });
  if ((kind == "cash" || kind == "sale" || kind == "shift_close") && !open) return needShift(t);
  if (kind == "shift_open" && open) return okA(already);
  if (!fits) return fail(400, t.invalid_input);
  if (kind == "cash_undo") {
    // A movement queued here is known by its client reference until it has
    // been sent; from then on the server only knows its own identifier.
    std::string id = jStr(data, "id");
    if (!isServerID(id)) {
      std::optional<OutboxRow> moved = st->OpByRef(id);
      if (moved && !moved->ServerID.empty()) data["id"] = moved->ServerID;
    }
  }
  OutboxRow row;
  if (kind == "sale") {
    ProductLookup lookup = [&](const std::string& pid) {
      std::optional<ProductRow> p = st->Product(site, pid);
      if (!p) return ProductInfo{};
      return ProductInfo{p->Name, p->Price, true};
    };
    std::vector<Line> lines = SaleLines(data, lookup);
    if (lines.empty()) return fail(400, t.cart_empty);
    Arr items;
    for (const Line& l : lines) items.push_back(l.Item());
    data["items"] = std::move(items);
  }

  row.ClientRef = NewRef();
  row.SiteID = site;
  row.Kind = std::string(kind);
  row.Data = Text(data);
  row.ShiftRef = shiftRef;
  row.At = row.CreatedAt = ctx_.clock().NowMs();
  row.By = ctx_.host().Name();
  row.ServerSeen = kvNumber(st->Get(site, "server_time"));
  if (kind == "sale") row.LocalNumber = LocalOrderNumber(row.At, row.ClientRef);
  std::optional<uint64_t> before = PendingVersionOf(*st);
  if (Status s = st->InsertOp(row); !s.ok())
    return fail(500, std::string(t.not_saved) + " (" + s.message() + ")");
  // From here on the write is kept and will be sent: whatever goes wrong now
  // must still answer it as saved (unless the server has refused it), or the
  // cashier rings the sale again and the second one, under a new reference,
  // is applied as well.
  try {
    return afterQueued(st, site, kind, row, before, t);
  } catch (...) {
  }
  try {
    // The fault may have come after the push refused the row.
    std::optional<OutboxRow> after = st->OpByRef(row.ClientRef);
    if (after && after->Status != "pending" && after->Status != "done")
      return refused(&*after, nullptr);
    return localAnswer(st, site, kind, row, t);
  } catch (...) {
    Obj o;
    o["success"] = true;
    o["offline"] = true;
    o["client_ref"] = row.ClientRef;
    o["message"] = kind == "shift_open"    ? t.shift_opened_off
                   : kind == "shift_close" ? t.shift_closed_off
                                           : t.saved_offline;
    return okA(o);
  }
}

Answer Register::afterQueued(const StorePtr& st, const std::string& site, std::string_view kind,
                           const OutboxRow& row, std::optional<uint64_t> before, const Texts& t) {
  NoteQueued(*st, row, before, PendingVersionOf(*st));
  ctx_.Changed();

  if (!ctx_.host().Usable()) return localAnswer(st, site, kind, row, t);
  PushResult pushed = ctx_.PushSite(st, site, row.ClientRef);
  const Obj* res = pushed.live ? &*pushed.live : nullptr;
  const std::string status = jStr(res, "status");
  // What the cashier is told follows what became of the row, not of the
  // push: a refused row is never sent again, so "saved" would be a sale
  // that never reaches the server. The row's message is the server's
  // refusal as the push stored it.
  std::optional<OutboxRow> after = st->OpByRef(row.ClientRef);
  std::string state = after ? after->Status : status == "conflict" ? "dropped" : "pending";
  if (state != "pending" && state != "done") return refused(after ? &*after : nullptr, res);
  // A refusal whose mark could not be stored leaves the row pending: it goes
  // again and, refused again, is listed as a conflict, so it was saved.
  const Obj* response = jObj(res, "response");
  if (status == "ok" && response) {
    // The page turns the status into a Response, which takes 200-599 only;
    // anything else (0 when the server gave none) is read as the plain
    // outcome.
    int64_t code = jInt(res, "code");
    if (code < 200 || code > 599) code = 200;
    return Answer{static_cast<int>(code), Text(*response)};
  }
  return localAnswer(st, site, kind, row, t);
}

Answer Register::localAnswer(const StorePtr& st, const std::string& site, std::string_view kind,
                           const OutboxRow& row, const Texts& t) {
  Obj o;
  o["success"] = true;
  o["offline"] = true;
  o["client_ref"] = row.ClientRef;
  // A sale's answer shows only the sale, so its shift is not even looked at.
  Val current, closed;
  if (kind != "sale")
    withLedger(*st, site, [&](const ShiftView& v) {
      if (kind == "shift_close")
        closed = orNull(v.closed);
      else
        current = orNull(v.current);
    });
  if (kind == "sale") {
    Obj data = ParseJ(row.Data).value_or(Obj());
    std::vector<Line> lines = SaleLines(data);
    int64_t sum = SaleTotal(lines);
    int64_t d = SaleDiscount(data, sum);
    Arr shown;
    for (const Line& l : lines) shown.push_back(l.JSON());
    o["order_number"] = row.LocalNumber;
    o["lines"] = std::move(shown);
    o["total"] = sum - d;
    if (d > 0) {
      o["discount"] = d;
      o["items_total"] = sum;
    }
    o["message"] = t.saved_offline;
  } else if (kind == "shift_open") {
    o["shift"] = std::move(current);
    o["message"] = t.shift_opened_off;
  } else if (kind == "shift_close") {
    o["shift"] = nullptr;
    o["closed"] = std::move(closed);
    o["message"] = t.shift_closed_off;
  } else {
    o["shift"] = std::move(current);
    o["message"] = t.saved_offline;
  }
  return okA(o);
}

Answer Register::shift(const StorePtr& st, const std::string& site, std::string_view path) {
  // A push that stores its shift while this read is under way stores a
  // shift at least as new as the read's.
  const uint64_t marksSeen = st->MarkCount(site);
  std::optional<Answer> a = ctx_.online("GET", path, "");
  if (std::optional<Obj> ok = succeeded(a)) {
    saveServerShift(*st, site, ok->if_contains("shift"), marksSeen);
  } else if (clientError(a)) {
    return std::move(*a);
  }
  Obj o;
  o["success"] = true;
  o["shift"] = orNull(ledger(*st, site).current);
  o["offline"] = !ctx_.host().Usable();
  return okA(o);
}

Answer Register::report(const StorePtr& st, const std::string& site, std::string_view id,
                      std::string_view path, const Texts& t) {
  bool isCurrent = id == "current";
  // The server's current shift lacks what is still queued here, so it is not
  // asked while anything is pending; closed shifts are final on the server.
  if ((isCurrent && st->Pending(site).empty()) || isServerID(id)) {
    std::optional<Answer> a = ctx_.online("GET", path, "");
    if (std::optional<Obj> ok = succeeded(a)) {
      const Obj* s = jObj(*ok, "shift");
      if (s && jStr(s, "status") != "open")
        st->Put(site, "rep:" + jStr(s, "id"), a->body).IgnoreError();
      return Answer{200, std::move(a->body)};
    }
    if (clientError(a)) return std::move(*a);
  }
  ShiftView v = ledger(*st, site);
  std::optional<Obj> local;
  if (isCurrent)
    local = std::move(v.current);
  else if (v.closed && jStr(*v.closed, "id") == id)
    local = std::move(v.closed);
  if (local) {
    Obj o;
    o["success"] = true;
    o["shift"] = std::move(*local);
    o["offline"] = true;
    return okA(vatFields(*st, site, std::move(o)));
  }
  std::string kept = st->Get(site, "rep:" + std::string(id));
  if (!kept.empty()) return Answer{200, std::move(kept)};
  if (isCurrent) return needShift(t);
  return fail(404, t.needs_internet);
}

Answer Register::history(const StorePtr& st, const std::string& site, std::string_view path,
                       bool firstPage, const Texts& t) {
  std::optional<Answer> a = ctx_.online("GET", path, "");
  if (std::optional<Obj> ok = succeeded(a)) {
    if (firstPage) {
      st->Put(site, "history", a->body).IgnoreError();
      const Arr* shifts = jArr(*ok, "shifts");
      if (shifts && !shifts->empty() && (*shifts)[0].is_object())
        noteNumber(*st, site, jInt((*shifts)[0].as_object(), "number"));
    }
    if (!st->Pending(site).empty()) return okA(withLocal(*st, site, std::move(*ok)));
    return Answer{200, std::move(a->body)};
  }
  if (clientError(a)) return std::move(*a);
  if (!firstPage) return fail(503, t.needs_internet);
  std::optional<Obj> kept = ParseJ(st->Get(site, "history"));
  if (!kept) {
    kept = Obj();
    (*kept)["success"] = true;
    (*kept)["shifts"] = Arr();
    (*kept)["total"] = int64_t{0};
    (*kept)["page"] = int64_t{1};
    (*kept)["per"] = int64_t{20};
  }
  Obj o = withLocal(*st, site, std::move(*kept));
  o["offline"] = true;
  return okA(o);
}

}  // namespace mv
