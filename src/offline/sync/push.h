// Sending the outbox: which queued rows go out now, what each answer of the
// server does to a row, and which request headers a queued panel write keeps.
//
// Pusher makes the push, the replay of a queued panel write and the queuing
// of one for the engine, given only the EngineContext.
//
// Lock order: Pusher::pushMu_ (the push lock) is held for the whole of one
// PushSite, across server requests and store transactions; under it the
// engine's status lock is taken through the context, for in-memory work
// only. The pull that follows a push runs in its own task, so the push lock
// is never held while the pull lock is waited for; a caller holding both
// takes the push lock first.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "offline/base/json.h"
#include "offline/base/mutex.h"
#include "offline/base/status.h"
#include "offline/engine/context.h"
#include "offline/store/outbox_row.h"

namespace mv {

// A queued write keeps Content-Type and the X- headers except
// X-Requested-With (names compared without case); cookies and the like are
// never stored.
bool keepHeader(std::string_view name);

// What one result of a push does to its row.
enum class PushOutcome { kDone, kDropped, kConflict, kRetry };

// "ok" is done; "conflict" drops the live row (its user sees the refusal at
// once) and leaves any other row as a conflict to be shown; anything else is
// retried.
PushOutcome PushPolicy(std::string_view status, bool live);

// The delay before a row's next try: 5 s doubled per earlier attempt, at
// most 300 s.
int64_t BackoffMs(int attempts);

// The rows to send now, in queue order (Created() ascending, ties in the
// given order), at most `limit`. Without `live`, the first row whose NextAt()
// is later than `now` holds back every row behind it, so the server gets a
// shop's operations in order; with `live` retry times are ignored.
template <class Row>
std::vector<Row> Due(const std::vector<Row>& rows, int64_t now, size_t limit, bool live) {
  std::vector<const Row*> order;
  order.reserve(rows.size());
  for (const Row& r : rows) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(),
                   [](const Row* a, const Row* b) { return a->Created() < b->Created(); });
  std::vector<Row> out;
  for (const Row* r : order) {
    if (out.size() >= limit) break;
    if (!live && r->NextAt() > now) break;
    out.push_back(*r);
  }
  return out;
}

class Pusher {
 public:
  explicit Pusher(EngineContext& ctx) : ctx_(ctx) {}
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  // Push of one shop's due outbox rows under the push lock; liveRef names the
  // row a cashier waits for (sent ignoring retry times), empty for none.
  PushResult PushSite(const StorePtr& st, const std::string& site, const std::string& liveRef)
      MV_EXCLUDES(pushMu_);
  // Queues a panel write the page holds back: 200 queued (with the page's key
  // as client_ref when it is valid), 503 for a write that is never queued or
  // with no database, 500 when the row could not be stored.
  Answer Enqueue(std::string_view method, std::string_view path, std::string_view body,
                 const std::map<std::string, std::string>& headers, std::string_view ref,
                 std::string_view lang);

  // The replay of one queued panel write. ok is false only when the server
  // was not reached; stop when it refused the sign-in; retry when the row
  // was given a later try.
  struct Replay {
    bool ok = true;
    bool stop = false;
    bool retry = false;
  };
  Replay pushHTTP(const StorePtr& st, const OutboxRow& row);

 private:
  // CallH of the host when it is a HeaderCaller, else Call without headers.
  Result<Answer> callH(std::string_view method, std::string_view path, std::string_view body,
                       const std::map<std::string, std::string>& headers,
                       std::chrono::milliseconds timeout);

  EngineContext& ctx_;
  Mutex pushMu_;  // held for the whole of one PushSite
};

}  // namespace mv
