// GET /products and /categories of a shop, answered by the engine: from the
// local catalogue once it holds a complete product list, until then from the
// server with the local copy as the fallback. The stock shown is always
// lowered by queued sales the server has not seen, so nothing is sold twice.
#include <climits>

#include "offline/engine/engine.h"
#include "offline/register/ledger.h"
#include "offline/register/shift_view.h"

namespace mv {
namespace {

std::string param(const PanelReq& req, const char* key) {
  auto it = req.Query.find(key);
  return it == req.Query.end() ? std::string() : it->second;
}

}  // namespace

Answer Engine::products(const StorePtr& st, const PanelReq& req, std::string_view path) {
  const std::string& site = req.SiteID;
  if (LocalReady(st, site)) {
    freshen(st, site);
    return localProducts(st, req);
  }
  Kick();
  PendingQtyMap pending = PendingQty(st->PendingOps(site));
  std::optional<Answer> a = online("GET", path, "");
  if (a && a->status == 200) {
    if (std::optional<Obj> o = ParseJ(a->body)) {
      std::string base = jStr(*o, "shopBase");
      if (!base.empty()) st->Put(site, "shop_base", base).IgnoreError();
      if (!pending.empty()) {
        if (Val* list = o->if_contains("products"); list && list->is_array()) {
          overlay(list->as_array(), pending);
        }
      }
      return okA(*o);
    }
  }
  // A refused sign-in or a forbidden shop is the panel's to handle.
  if (a && a->status >= 400 && a->status <= 499) return std::move(*a);
  return localProducts(st, req);
}

Answer Engine::localProducts(const StorePtr& st, const PanelReq& req) {
  const std::string& site = req.SiteID;
  PendingQtyMap pending = PendingQty(st->PendingOps(site));

  // Not a number reads as 0: a page size of 24, the first page.
  const int64_t per = kvNumber(param(req, "per"));
  const int64_t limit = per >= 1 && per <= 200 ? per : 24;
  const int64_t page = kvNumber(param(req, "page"));
  int64_t offset = 0;
  if (page >= 1) offset = page - 1 > INT64_MAX / limit ? INT64_MAX : limit * (page - 1);

  ProductPage found = st->SearchBy(site, NormalizeSearch(param(req, "q")), param(req, "category"),
                                   param(req, "status"), param(req, "sort"), limit, offset);
  Arr list;
  list.reserve(found.Rows.size());
  for (const ProductRow& row : found.Rows) {
    std::optional<Obj> product = ParseJ(row.Json);
    if (!product) continue;
    auto q = pending.find(row.ID);
    if (q != pending.end() && q->second > 0) {
      list.push_back(ApplyStock(*product, q->second));
    } else {
      list.push_back(std::move(*product));
    }
  }
  Obj o;
  o["success"] = true;
  o["products"] = std::move(list);
  o["total"] = static_cast<double>(found.Total);
  o["shopBase"] = st->Get(site, "shop_base");
  o["local"] = true;
  o["offline"] = !host_.Usable();
  return okA(o);
}

Answer Engine::categories(const StorePtr& st, const std::string& site, std::string_view path) {
  if (LocalReady(st, site)) {
    freshen(st, site);
    Obj o;
    o["success"] = true;
    o["categories"] = localCats(st, site);
    o["local"] = true;
    o["offline"] = !host_.Usable();
    return okA(o);
  }
  Kick();
  std::optional<Answer> a = online("GET", path, "");
  if (a && a->status == 200) {
    std::optional<Obj> o = ParseJ(a->body);
    if (o && jBool(*o, "success")) {
      if (const Arr* cats = jArr(*o, "categories")) {
        Arr keep;
        for (const Val& c : *cats) {
          if (c.is_object()) keep.push_back(c);
        }
        st->ReplaceCategories(site, keep).IgnoreError();
      }
      return std::move(*a);
    }
  }
  if (a && a->status >= 400 && a->status <= 499) return std::move(*a);
  Obj o;
  o["success"] = true;
  o["categories"] = localCats(st, site);
  o["offline"] = true;
  return okA(o);
}

Arr Engine::localCats(const StorePtr& st, const std::string& site) {
  Arr out;
  for (const std::string& text : st->Categories(site)) {
    if (std::optional<Obj> c = ParseJ(text)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace mv
