// The warm-up: every 15 minutes at most, the shop's panel reads are fetched
// into the response cache, one at a time and paced, through the page.
//
// A run that is cut short (offline, an unreachable server) leaves warm_at as
// it was, so the next tick starts it again; within 30 minutes of its start it
// resumes, skipping what it stored already, so a flaky connection still gets
// through the whole list eventually.
#include "offline/sync/warm_up.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "offline/base/patterns.h"
#include "offline/engine/response_cache.h"
#include "offline/register/shift_view.h"

namespace mv {
namespace {

// Fills the response cache with a shop's panel reads and picks image addresses out of stored
// bodies. warmIf tests the stored warm_at, claims warming_ and hands Warm to a background task.
// Warm gathers a list of reads without duplicate keys, fetches them through the host and stores
// the usable answers. Two stored times link one run to the next: warm_from marks where a pass
// began, warm_at where one completed. The list can grow while it is walked, because the orders
// answer adds reads for single orders.
constexpr std::chrono::milliseconds kReadTimeout{45000};
constexpr int64_t kWarmEvery = 900000;      // 15 minutes
constexpr int64_t kResumeWithin = 1800000;  // 30 minutes
constexpr int64_t kPace = 120;              // ms between fetched reads
constexpr size_t kOrderDetails = 40;

struct Read {
  std::string url;
  CacheKeyParts key;
};

// The reads in order, each cache key once.
class ReadList {
 public:
  // An address without a cache key is dropped silently. Of several addresses with the same key the
  // first one added is kept, so the order of the Add calls decides which is fetched.
  void Add(const std::string& url) {
    std::optional<CacheKeyParts> k = CacheKey(url);
    if (!k || !seen_.insert(k->key).second) return;
    reads_.push_back(Read{url, std::move(*k)});
  }
  size_t size() const { return reads_.size(); }
  // By value: Add may grow the list while a read is being worked on.
  Read at(size_t i) const { return reads_[i]; }

 private:
  std::vector<Read> reads_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

const std::vector<std::string>& WarmList() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed at exit.
  static const std::vector<std::string>* list = new std::vector<std::string>{
      "/overview",
      "/analytics",
      "/orders",
      "/customers",
      "/club",
      "/coupons",
      "/offers",
      "/reviews",
      "/consults",
      "/reports",
      "/waitlist",
      "/staff",
      "/staff-requests",
      "/my-access",
      "/admins",
      "/suppliers",
      "/purchases",
      "/accounting/overview",
      "/accounting/entries",
      "/accounting/statement",
      "/accounting/pnl",
      "/accounting/supplier-items",
      "/proformas",
      "/allocation-requests",
      "/warehouses",
      "/warehouse/overview",
      "/warehouse/alerts",
      "/warehouse/inventory",
      "/warehouse/receipts",
      "/units",
      "/trash",
      "/sales-report",
      "/sales-report/sellers",
      "/pos-shift/reasons",
      "/pos-held",
      "/pos-sellers",
      "/pos-shift/sellers",
      "/print-stations",
      "/print-cards",
      "/contact",
      "/hero",
      "/pages",
      "/badges",
      "/shipping",
      "/location",
      "/payment",
      "/redirects",
      "/indexnow",
      "/custom-domain",
      "/verification",
      "/courier",
      "/sms",
      "/whatsapp",
      "/mcp",
      "/accent",
      "/settings/business-type",
      "/card-image",
      "/fx-rates",
      "/ads",
      "/audit",
      "/label-data",
      "/backup/info",
      "/not-found",
  };
  return *list;
}

// With warmAt at 1000000 the next run is due from 1900000 on.
bool WarmDue(int64_t warmAt, int64_t now) { return warmAt <= 0 || now - warmAt >= kWarmEvery; }

std::vector<std::string> ImagesIn(const std::vector<std::string>& bodies, size_t limit) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  if (limit == 0) return out;
  for (const std::string& body : bodies) {
    std::string text;
    text.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      // JSON may write a slash as "\/", so "\/store-files\/a" is searched as "/store-files/a".
      // Other escapes stay as they are.
      if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '/') {
        text += '/';
        ++i;
      } else {
        text += body[i];
      }
    }
    const RE2& re = patterns().storeFiles;
    re2::StringPiece match;
    size_t pos = 0;
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
      // The search goes on behind the match: one at 10 of length 20 continues at 30. The minimum
      // step of 1 keeps an empty match from looping forever.
      pos = static_cast<size_t>(match.data() - text.data()) + std::max<size_t>(match.size(), 1);
      std::string m(match.data(), match.size());
      if (seen.insert(m).second) {
        out.push_back(std::move(m));
        if (out.size() >= limit) return out;
      }
    }
  }
  return out;
}

void WarmUp::warmIf(const StorePtr& st, const std::string& site) {
  if (!WarmDue(kvNumber(st->Get(site, "warm_at")), ctx_.clock().NowMs())) return;
  bool idle = false;
  // Of several callers that find a warm-up due at the same moment, only the one that turns the
  // flag from false to true goes on.
  if (!warming_.compare_exchange_strong(idle, true)) return;
  StorePtr held = st;
  bool started = ctx_.spawn([this, held, site] {
    // Clears the flag however the task ends, also when Warm throws.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{warming_};
    Warm(held, site);
  });
  // A task that was not started never runs its Clear, so the flag must be reset here or no later
  // warm-up could start.
  if (!started) warming_.store(false);
}

bool WarmUp::Warm(const StorePtr& st, const std::string& site) {
  ctx_.setStatus([](SyncStatus& s) { s.Warming = true; });
  // Takes the Warming status back on each of the early returns below as well as at the end.
  struct Done {
    EngineContext& ctx;
    ~Done() {
      ctx.setStatus([](SyncStatus& s) { s.Warming = false; });
    }
  } done{ctx_};
  Host& host = ctx_.host();
  Clock& clock = ctx_.clock();

  const std::string base = "/api/store/" + site;
  const std::string orders = base + "/orders";
  ReadList reads;
  reads.Add("/api/me");
  reads.Add("/api/my-shops");
  for (const std::string& r : WarmList()) reads.Add(base + r);
  // Reads already in the cache are added after the fixed ones, so pages outside WarmList are
  // refreshed too.
  for (const std::string& k : st->CacheKeys(site, 300)) reads.Add(k);
  for (const std::string& k : st->CacheKeys("", 20)) reads.Add(k);

  const int64_t warmAt = kvNumber(st->Get(site, "warm_at"));
  int64_t from = kvNumber(st->Get(site, "warm_from"));
  const int64_t start = clock.NowMs();
  // A warm_at not before warm_from means that pass completed, so a new one begins. With warm_from
  // 1000000, warm_at 900000 and start 2000000, the pass is unfinished and 1000000 ms old, within
  // the 1800000 allowed, and is resumed.
  if (warmAt >= from || start - from > kResumeWithin) {
    from = start;
    st->Put(site, "warm_from", std::to_string(from)).IgnoreError();
  }

  bool fetchedBefore = false;
  for (size_t i = 0; i < reads.size(); ++i) {
    const Read read = reads.at(i);
    if (!host.Usable()) return false;
    // The orders list changes with every sale, so it is always fetched.
    if (read.url != orders && st->CacheAt(read.key.site, read.key.key) >= from) continue;
    // Only a read that follows a real fetch waits, so a resumed run passes over the entries it
    // already has without delay.
    if (fetchedBefore && !ctx_.pauseFor(kPace)) return false;
    fetchedBefore = true;
    Result<Answer> r = host.Call("GET", read.url, "", kReadTimeout);
    // An unreached server ends the run, while an unusable answer, below, skips just that read and
    // does not keep the pass from completing.
    if (!reached(r)) return false;
    if (r->status != 200 || r->body.size() > kMaxCachedBody || !looksJSON(r->body)) continue;
    st->CachePut(read.key.site, read.key.key, read.key.path, r->body, clock.NowMs());
    if (read.url != orders) continue;
    std::optional<Obj> body = ParseJ(r->body);
    const Arr* list = body ? jArr(*body, "orders") : nullptr;
    if (!list) continue;
    // Counts valid ids, including those whose read was already listed, so no more than 40 orders
    // of the answer are considered.
    size_t taken = 0;
    for (const Val& v : *list) {
      if (taken >= kOrderDetails) break;
      if (!v.is_object()) continue;
      std::string id = jStr(v.as_object(), "id");
      if (id.empty()) id = jStr(v.as_object(), "_id");
      // The id becomes part of a request path, so it must match the server's id pattern as a
      // whole.
      if (!RE2::FullMatch(id, patterns().serverID)) continue;
      ++taken;
      reads.Add(orders + "/" + id);
    }
  }
  const int64_t end = clock.NowMs();
  // Taken at the end of the run, so it is normally not before warm_from, which marks the pass as
  // complete for the next one.
  st->Put(site, "warm_at", std::to_string(end)).IgnoreError();
  ctx_.setStatus([end](SyncStatus& s) { s.WarmAt = end; });
  return true;
}

}  // namespace mv
