// How a panel API call is answered: from the local database (register
// operations, catalogue reads) or by the server, with a fixed offline answer
// when the server cannot be reached.
#include "offline/engine/routing.h"

#include <chrono>

#include "offline/base/patterns.h"
#include "offline/base/url_query.h"
#include "offline/engine/engine.h"
#include "offline/register/shift_view.h"

namespace mv {
namespace {

constexpr std::chrono::milliseconds kPassThroughTimeout{15000};

const char kOfflineBody[] = R"({"offline":true,"success":false})";

// A register write that went to the server directly, with no database to
// queue it in (the page had not yet said who is signed in): when the
// account's database has opened meanwhile, what the server's answer says of
// the shift is kept there as a mark. A pull asked for before the write would
// otherwise bring the shift back as it was (a closed register open again, an
// opened one closed), until the next pull.
void keepDirectShift(Store* st, const std::string& site, std::string_view kind, const Answer& a) {
  if (!st || a.status != 200) return;
  std::optional<Obj> o = ParseJ(a.body);
  if (!o || !jBool(*o, "success")) return;
  KVWrites w;
  answerShiftWrites(kind, *o, w);
  st->PutMarked(site, w).IgnoreError();
}

}  // namespace

std::optional<PanelReq> ParsePanelPath(std::string_view path) {
  std::string site, endpoint, query;
  if (!RE2::FullMatch(re2::StringPiece(path.data(), path.size()), patterns().panelReq, &site,
                      &endpoint, &query)) {
    return std::nullopt;
  }
  PanelReq req;
  req.SiteID = std::move(site);
  req.Endpoint = endpoint.empty() ? "/" : std::move(endpoint);
  std::string_view q = query;
  if (!q.empty()) q.remove_prefix(1);  // the "?"
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::optional<std::string> dk = QueryUnescape(k), dv = QueryUnescape(v);
    req.Query[dk ? *dk : std::string(k)] = dv ? *dv : std::string(v);
  }
  return req;
}

std::string OpKind(std::string_view method, std::string_view endpoint) {
  if (method != "POST") return "";
  if (endpoint == "/pos-order") return "sale";
  if (endpoint == "/pos-shift/cash") return "cash";
  if (endpoint == "/pos-shift/cash/undo") return "cash_undo";
  if (endpoint == "/pos-shift/open") return "shift_open";
  if (endpoint == "/pos-shift/close") return "shift_close";
  return "";
}

std::optional<Answer> Engine::online(std::string_view method, std::string_view path,
                                     std::string_view body) {
  if (!host_.Usable()) return std::nullopt;
  std::string_view send = body;
  if (method == "GET") {
    send = {};
  } else if (send.empty()) {
    send = "{}";
  }
  Result<Answer> r = host_.Call(method, path, send, kPassThroughTimeout);
  // Status 0 is "no answer" by the Host contract; handing it to the page would
  // make a response the page cannot even construct.
  if (!r.ok() || r->status <= 0 || r->status >= 500) return std::nullopt;
  return std::move(r).value();
}

Answer Engine::passThrough(std::string_view method, std::string_view path, std::string_view body) {
  if (std::optional<Answer> a = online(method, path, body)) return std::move(*a);
  return Answer{503, kOfflineBody};
}

Answer Engine::Handle(std::string_view method, std::string_view path, std::string_view body,
                      std::string_view lang) {
  auto route = [&]() -> Answer {
    std::optional<PanelReq> req = ParsePanelPath(path);
    if (!req) return passThrough(method, path, body);
    const std::string kind = OpKind(method, req->Endpoint);
    StorePtr st = store();
    if (!st) {
      Answer a = passThrough(method, path, body);
      if (!kind.empty()) keepDirectShift(openedStore().get(), req->SiteID, kind, a);
      return a;
    }
    SetSite(req->SiteID);
    const Texts& t = texts(lang);

    // Register routes (writes by OpKind, GET /pos-shift, /pos-shift/report,
    // /pos-shift/history), answered by the register operations.
    if (!kind.empty()) return register_.op(st, req->SiteID, kind, body, t);
    const std::string& ep = req->Endpoint;
    if (method == "GET") {
      auto query = [&](const char* k) {
        auto it = req->Query.find(k);
        return it == req->Query.end() ? std::string() : it->second;
      };
      if (ep == "/pos-shift") return register_.shift(st, req->SiteID, path);
      if (ep == "/pos-shift/report") {
        std::string id = query("id");
        return register_.report(st, req->SiteID, id.empty() ? "current" : id, path, t);
      }
      if (ep == "/pos-shift/history") {
        std::string page = query("page");
        return register_.history(st, req->SiteID, path, page.empty() || page == "1", t);
      }
    }
    // End of the register routes.

    if (method == "POST" && ep == "/pos-codes") {
      if (std::optional<Answer> a = online(method, path, body)) return std::move(*a);
      return Answer{200, R"({"assigned":0,"success":true})"};
    }
    if (method == "GET") {
      if (ep == "/products") return products(st, *req, path);
      if (ep == "/categories") return categories(st, req->SiteID, path);
    }
    return passThrough(method, path, body);
  };
  try {
    return route();
  } catch (...) {
    return Answer{500, R"({"message":"error","success":false})"};
  }
}

}  // namespace mv
