// Sending the outbox: which queued rows go out now, what each answer of the
// server does to a row, and which request headers a queued panel write keeps.
//
// The push itself (Engine::PushSite), the replay of a queued panel write
// (Engine::pushHTTP) and the queuing of one (Engine::Enqueue) are Engine
// methods in push.cpp, because they reach the server and the status through
// the engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

}  // namespace mv
