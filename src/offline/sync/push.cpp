// The outbox push: queued panel writes and register operations sent to the
// server, each row marked from the server's own answer.
//
// Re-sending is always safe because every row keeps the client reference it
// was queued with, and the server applies an operation (or a replayed write,
// by its Idempotency-Key) once per reference. So a row is marked only from an
// answer that names it; an answer that never came (the server may or may not
// have applied the batch) leaves every row pending, to be sent again as it
// is. A shop's rows always go out from the oldest pending one, so a row that
// has not been settled is never overtaken by the rows queued after it.
#include "offline/sync/push.h"

#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "offline/base/patterns.h"
#include "offline/base/texts.h"
#include "offline/engine/response_cache.h"
#include "offline/register/client_ref.h"
#include "offline/register/shift_view.h"
#include "offline/sync/pull.h"

namespace mv {
namespace {

constexpr int kMaxPasses = 200;
constexpr size_t kBatchLimit = 100;
constexpr std::chrono::milliseconds kBatchTimeout{25000};
constexpr std::chrono::milliseconds kReplayTimeout{30000};
// Server errors on a replayed write are given up after this many tries.
constexpr int kMaxServerErrorTries = 8;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One row as the push endpoint reads it.
Obj opObject(const OutboxRow& r, bool live) {
  Obj o;
  o["client_ref"] = r.ClientRef;
  o["kind"] = r.Kind;
  o["live"] = live;
  o["at"] = r.At;
  o["local_at"] = r.At;
  o["seq"] = r.Seq;
  o["server_seen"] = r.ServerSeen;
  o["shift_ref"] = r.ShiftRef;
  o["data"] = ParseJ(r.Data).value_or(Obj());
  return o;
}

Answer refusal(int status, std::string_view message, bool onlineOnly) {
  Obj o;
  o["success"] = false;
  o["offline"] = true;
  if (onlineOnly) o["online_only"] = true;
  o["message"] = message;
  return Answer{status, Text(o)};
}

}  // namespace

bool keepHeader(std::string_view name) {
  if (sameName(name, "content-type")) return true;
  if (name.size() < 2 || lower(name[0]) != 'x' || name[1] != '-') return false;
  return !sameName(name, "x-requested-with");
}

PushOutcome PushPolicy(std::string_view status, bool live) {
  if (status == "ok") return PushOutcome::kDone;
  if (status == "conflict") return live ? PushOutcome::kDropped : PushOutcome::kConflict;
  return PushOutcome::kRetry;
}

int64_t BackoffMs(int attempts) {
  int n = std::clamp(attempts, 0, 6);
  return std::min<int64_t>(int64_t{5000} << n, 300000);
}

Answer Pusher::Enqueue(std::string_view method, std::string_view path, std::string_view body,
                       const std::map<std::string, std::string>& headers, std::string_view ref,
                       std::string_view lang) {
  const Texts& t = texts(lang);
  std::string m(method);
  for (char& c : m) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (OnlineOnly(m, path)) return refusal(503, t.online_only, true);

  std::string_view bare = path.substr(0, path.find('?'));
  std::string site;
  StorePtr st;
  if (RE2::FullMatch(re2::StringPiece(bare.data(), bare.size()), patterns().shopPath, &site,
                     nullptr)) {
    st = ctx_.store();
  }
  if (!st) return refusal(503, t.needs_internet, false);

  std::string key = ValidRef(ref) ? std::string(ref) : NewRef();
  Obj kept;
  for (const auto& [name, value] : headers) {
    if (keepHeader(name)) kept[name] = value;
  }
  Obj data;
  data["method"] = m;
  data["path"] = path;
  data["body"] = body;
  data["headers"] = std::move(kept);

  OutboxRow row;
  row.ClientRef = key;
  row.SiteID = site;
  row.Kind = "http";
  row.Data = Text(data);
  row.At = row.CreatedAt = ctx_.clock().NowMs();
  row.By = ctx_.host().Name();
  row.ServerSeen = ServerSeen(*st, site);
  if (Status s = st->InsertOp(row); !s.ok()) {
    // The page offering the same key twice means the same write: it is
    // queued already.
    if (!st->OpByRef(key)) {
      Obj o;
      o["success"] = false;
      o["message"] = std::string(t.not_saved) + " (" + s.message() + ")";
      return Answer{500, Text(o)};
    }
  }
  ctx_.Changed();

  Obj o;
  o["success"] = true;
  o["queued"] = true;
  o["offline"] = true;
  o["client_ref"] = key;
  o["message"] = t.queued;
  return okA(o);
}

Result<Answer> Pusher::callH(std::string_view method, std::string_view path, std::string_view body,
                             const std::map<std::string, std::string>& headers,
                             std::chrono::milliseconds timeout) {
  Host& host = ctx_.host();
  if (auto* h = dynamic_cast<HeaderCaller*>(&host)) {
    return h->CallH(method, path, body, headers, timeout);
  }
  return host.Call(method, path, body, timeout);
}

Pusher::Replay Pusher::pushHTTP(const StorePtr& st, const OutboxRow& row) {
  std::optional<Obj> parsed = ParseJ(row.Data);
  const Obj* data = parsed ? &*parsed : nullptr;
  std::string method = jStr(data, "method");
  std::string path = jStr(data, "path");
  std::string body = jStr(data, "body");
  std::map<std::string, std::string> headers;
  if (const Obj* h = jObj(data, "headers")) {
    for (const auto& kv : *h) {
      if (kv.value().is_string()) headers[std::string(kv.key())] = kv.value().as_string().c_str();
    }
  }
  // Header names are case-insensitive: a kept header spelled differently must
  // not travel beside ours with its own idempotency or ordering value.
  auto setHeader = [&](const char* name, std::string value) {
    for (auto it = headers.begin(); it != headers.end();) {
      it = sameName(it->first, name) ? headers.erase(it) : std::next(it);
    }
    headers[name] = std::move(value);
  };
  setHeader("Idempotency-Key", row.ClientRef);
  setHeader("X-Morvane-Seq", std::to_string(row.Seq));
  setHeader("X-Morvane-Local-At", std::to_string(row.At));
  setHeader("X-Morvane-Server-Seen", std::to_string(row.ServerSeen));

  if (method.empty() || path.empty()) {
    st->MarkConflict(row.ClientRef, "bad queued request", ctx_.clock().NowMs());
    return Replay{};
  }
  std::string mobile = ctx_.host().Mobile();
  Result<Answer> r = [&] {
    ctx_.setStatus([](SyncStatus& s) { s.Syncing = true; });
    AtScopeEnd done([this] { ctx_.setStatus([](SyncStatus& s) { s.Syncing = false; }); });
    return callH(method, path, body, headers, kReplayTimeout);
  }();
  if (!reached(r)) return Replay{false, false, false};

  const int code = r->status;
  if (code == 401) {
    ctx_.setAuthBad(mobile, true);
    ctx_.refreshStatus();
    return Replay{true, true, false};
  }
  std::optional<Obj> answer = ParseJ(r->body);
  const Obj* a = answer ? &*answer : nullptr;
  const int64_t t = ctx_.clock().NowMs();
  if (code >= 200 && code <= 299) {
    ctx_.setAuthBad(mobile, false);
    st->MarkDone(row.ClientRef, jStr(a, "id"), t);
    ctx_.setStatus([t](SyncStatus& s) { s.LastOkAt = t; });
    return Replay{};
  }
  bool retryable =
      code == 408 || code == 429 || code >= 500 || (code == 409 && jBool(a, "idem_pending"));
  if (retryable) {
    if (code >= 500 && row.Attempts + 1 >= kMaxServerErrorTries) {
      st->MarkConflict(row.ClientRef, "HTTP " + std::to_string(code), t);
      return Replay{};
    }
    st->MarkRetry(row.ClientRef, t + BackoffMs(row.Attempts));
    return Replay{true, false, true};
  }
  std::string message = jStr(a, "message");
  if (message.empty()) message = jStr(a, "error");
  if (message.empty()) message = "HTTP " + std::to_string(code);
  st->MarkConflict(row.ClientRef, message, t);
  return Replay{};
}

PushResult Pusher::PushSite(const StorePtr& st, const std::string& site,
                            const std::string& liveRef) {
  MutexLock hold(pushMu_);
  Host& host = ctx_.host();
  const std::string mobile = host.Mobile();
  const std::string endpoint = "/api/store/" + site + "/sync/push";
  PushResult out;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const int64_t t = ctx_.clock().NowMs();
    std::vector<OutboxRow> due = Due(st->Pending(site), t, kBatchLimit, !liveRef.empty());
    if (due.empty()) break;

    if (due.front().Kind == "http") {
      Replay r = pushHTTP(st, due.front());
      if (!r.ok) {
        out.ok = false;
        return out;
      }
      if (r.stop) return out;
      // A write the server wants later holds back the rows behind it; trying
      // it again at once (as a live push would, ignoring retry times) only
      // hammers a server that asked to wait.
      if (r.retry) break;
      continue;
    }

    size_t n = 0;
    while (n < due.size() && due[n].Kind != "http") ++n;
    const bool httpFollows = n < due.size();
    std::unordered_map<std::string, const OutboxRow*> batch;
    Arr ops;
    ops.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.emplace(due[i].ClientRef, &due[i]);
      ops.push_back(opObject(due[i], !liveRef.empty() && due[i].ClientRef == liveRef));
    }
    Obj request;
    request["ops"] = std::move(ops);

    Result<Answer> r = [&] {
      ctx_.setStatus([](SyncStatus& s) { s.Syncing = true; });
      AtScopeEnd done([this] { ctx_.setStatus([](SyncStatus& s) { s.Syncing = false; }); });
      return host.Call("POST", endpoint, Text(request), kBatchTimeout);
    }();
    // No answer: the server may have applied the batch or not. Nothing is
    // marked, and the same rows with the same references go again later.
    if (!reached(r)) {
      out.ok = false;
      return out;
    }
    if (r->status == 401 || r->status == 403) {
      ctx_.setAuthBad(mobile, true);
      ctx_.refreshStatus();
      return out;
    }

    std::optional<Obj> answer = ParseJ(r->body);
    const Arr* results = answer ? jArr(*answer, "results") : nullptr;
    if (r->status != 200 || !jBool(answer ? &*answer : nullptr, "success") || !results) {
      std::vector<RowMark> marks;
      marks.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        marks.push_back(RowMark{RowMark::Kind::kRetry, due[i].ClientRef, std::string(),
                                t + BackoffMs(due[i].Attempts)});
      }
      // Unmarked, the rows go again at once instead of after their delay;
      // nothing is lost either way.
      st->MarkResults(marks).IgnoreError();
      return out;
    }

    ctx_.setAuthBad(mobile, false);
    bool retried = false, settledAny = false;
    std::vector<RowMark> marks;
    marks.reserve(n);
    KVWrites writes;
    serverTimeWrite(jInt(*answer, "server_time"), writes);
    if (has(*answer, "shift")) serverShiftWrites(answer->if_contains("shift"), writes);
    for (const Val& v : *results) {
      if (!v.is_object()) continue;
      const Obj& el = v.as_object();
      std::string ref = jStr(el, "client_ref");
      auto row = batch.find(ref);
      // A result for a row this request did not carry says nothing about it.
      if (row == batch.end()) continue;
      const bool isLive = !liveRef.empty() && ref == liveRef;
      const Obj* response = jObj(el, "response");
      switch (PushPolicy(jStr(el, "status"), isLive)) {
        case PushOutcome::kDone:
          marks.push_back(RowMark{RowMark::Kind::kDone, ref, jStr(el, "server_id"), t});
          break;
        case PushOutcome::kDropped:
          marks.push_back(RowMark{RowMark::Kind::kDropped, ref, jStr(response, "message"), t});
          break;
        case PushOutcome::kConflict:
          marks.push_back(RowMark{RowMark::Kind::kConflict, ref, jStr(response, "message"), t});
          break;
        case PushOutcome::kRetry:
          marks.push_back(RowMark{RowMark::Kind::kRetry, ref, std::string(),
                                  t + BackoffMs(row->second->Attempts)});
          retried = true;
          break;
      }
      settledAny = true;
      if (isLive) {
        out.live = el;
        // What the cashier's accepted write says of the shift is stored with
        // its mark: the shift it opened, or the number of the one it closed.
        if (response && jStr(el, "status") == "ok")
          answerShiftWrites(row->second->Kind, *response, writes);
      }
    }
    // One transaction for the answer: the marks, the server time and the
    // shift. A row that left pending while the shift it changed is not yet
    // stored would be missing from the register's view (an offline opening
    // would look closed, also after a crash); a shift stored while its rows
    // stay pending would count them twice. When it fails nothing is kept:
    // the rows stay pending and go again with the same references, which the
    // server answers from what it applied before; not in this push, though,
    // whose next pass would only find the same rows.
    const bool marked = st->MarkResults(marks, site, writes).ok();
    ctx_.setStatus([t](SyncStatus& s) { s.LastOkAt = t; });

    if (retried || !marked) break;
    // An answer that settled none of its rows would only be asked again with
    // the same rows; the next push tries again instead.
    if (!settledAny) break;
    if (!httpFollows && n < kBatchLimit) break;
  }

  ctx_.refreshStatus();
  ctx_.MarkDirtyWrite(site);
  StorePtr held = st;
  ctx_.spawn([this, held, site] {
    ctx_.pullIf(held, site, false, false);
    ctx_.refreshStatus();
  });
  return out;
}

}  // namespace mv
