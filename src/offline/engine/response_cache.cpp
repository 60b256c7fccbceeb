// The response cache: panel reads stored while online, answered while
// offline, and the plan for each panel write.
#include "offline/engine/response_cache.h"

#include <algorithm>
#include <map>
#include <vector>

#include "offline/base/patterns.h"
#include "offline/base/url_query.h"
#include "offline/engine/engine.h"

namespace mv {
namespace {

re2::StringPiece sp(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

std::string_view beforeQuery(std::string_view url) { return url.substr(0, url.find('?')); }

bool cacheablePath(std::string_view path) {
  const Patterns& p = patterns();
  return RE2::FullMatch(sp(path), p.cacheable) && !RE2::PartialMatch(sp(path), p.neverCached);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

Answer offlineAnswer(std::string_view lang) {
  Obj o;
  o["success"] = false;
  o["offline"] = true;
  o["message"] = texts(lang).needs_internet;
  return Answer{503, Text(o)};
}

}  // namespace

std::optional<CacheKeyParts> CacheKey(std::string_view url) {
  size_t qm = url.find('?');
  std::string_view path = url.substr(0, qm);
  std::string_view query = qm == std::string_view::npos ? std::string_view() : url.substr(qm + 1);
  if (!cacheablePath(path)) return std::nullopt;

  CacheKeyParts out;
  out.path = std::string(path);
  std::string site;
  if (RE2::FullMatch(sp(path), patterns().shopPath, &site, nullptr)) {
    out.site = std::move(site);
  }

  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::optional<std::string> k = QueryUnescape(piece.substr(0, eq));
    std::optional<std::string> v =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!k || !v) continue;
    if (patterns().droppedKeys.count(*k)) continue;
    values[std::move(*k)].push_back(std::move(*v));
  }
  std::string joined;
  for (auto& [k, vs] : values) {
    std::sort(vs.begin(), vs.end());
    std::string ek = QueryEscape(k);
    for (const std::string& v : vs) {
      if (!joined.empty()) joined += '&';
      joined += ek;
      joined += '=';
      joined += QueryEscape(v);
    }
  }
  out.key = joined.empty() ? out.path : out.path + "?" + joined;
  return out;
}

bool OnlineOnly(std::string_view method, std::string_view url) {
  const Patterns& p = patterns();
  std::string rest;
  if (!RE2::FullMatch(sp(beforeQuery(url)), p.shopPath, nullptr, &rest)) {
    return true;
  }
  // The shop itself, with or without the slash that ends it.
  if (rest.empty() || rest == "/") return true;
  if (RE2::PartialMatch(rest, p.onlineOnly)) return true;
  return method == "DELETE" && RE2::FullMatch(rest, p.singleDelete);
}

bool looksJSON(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  return i < text.size() && (text[i] == '{' || text[i] == '[');
}

void Engine::CachePut(std::string_view url, std::string_view body) {
  std::optional<CacheKeyParts> k = CacheKey(url);
  if (!k || body.size() > kMaxCachedBody || !looksJSON(body)) return;
  StorePtr st = store();
  if (!st) return;
  st->CachePut(k->site, k->key, k->path, body, now());
}

Answer Engine::CacheGet(std::string_view url, std::string_view lang) {
  std::optional<CacheKeyParts> k = CacheKey(url);
  if (!k) return offlineAnswer(lang);
  // The UI thread asks: only a store that is open already, read beside the
  // writer (a pull or a backup may hold it for seconds).
  StorePtr st = openedStore();
  if (!st) return offlineAnswer(lang);
  if (std::optional<std::string> body = st->CacheGet(k->site, k->key)) {
    return Answer{200, std::move(*body)};
  }
  // A list page that was never stored: its newest stored page beats nothing.
  if (std::optional<std::string> body = st->CacheLatest(k->site, k->path)) {
    return Answer{200, std::move(*body)};
  }
  if (!k->site.empty()) {
    std::string prefix = "/api/store/" + k->site + "/products/";
    if (k->path.size() > prefix.size() && k->path.compare(0, prefix.size(), prefix) == 0) {
      std::string id = k->path.substr(prefix.size());
      if (std::optional<ProductRow> row = st->Product(k->site, id)) {
        if (std::optional<Obj> product = ParseJ(row->Json)) {
          Obj o;
          o["success"] = true;
          o["offline"] = true;
          if (const Val* cost = product->if_contains("costPrice")) o["costPrice"] = *cost;
          o["product"] = std::move(*product);
          return okA(o);
        }
      }
    }
  }
  return offlineAnswer(lang);
}

std::optional<std::string> Engine::CacheGetExact(std::string_view url) {
  std::optional<CacheKeyParts> k = CacheKey(url);
  if (!k) return std::nullopt;
  StorePtr st = openedStore();  // the UI thread asks, as in CacheGet
  if (!st) return std::nullopt;
  return st->CacheGet(k->site, k->key);
}

std::string Engine::WritePlan(std::string_view method, std::string_view url) {
  if (OnlineOnly(method, url)) return "online";
  if (!host_.Usable()) return "queue";
  std::string site;
  const std::string mobile = host_.Mobile();
  if (!mobile.empty() &&
      RE2::FullMatch(sp(beforeQuery(url)), patterns().shopPath, &site, nullptr)) {
    // A new write must never overtake writes queued before it. The UI
    // thread asks, as in CacheGet.
    bool failed = false;
    if (StorePtr st = OpenedStore(mobile, &failed))
      return st->HasPending(site) ? "queue" : "direct";
    // Not open yet: the cycle or a request task opens it in a moment, and
    // until then nobody knows whether writes wait in it, so this one waits
    // its turn too. A database that cannot be opened holds nothing to
    // overtake: the write goes out as with nobody signed in.
    if (!failed) return "queue";
  }
  return "direct";
}

}  // namespace mv
