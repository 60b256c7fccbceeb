// Catalogue pulls: which kind of pull to make, how a pull answer becomes
// the local catalogue, and the shop's newest server time.
//
// The pull itself (Engine::pullIf, Engine::pullOnce) is an Engine method in
// pull.cpp, because it reaches the server, the status and the dirty tracking
// through the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "offline/engine/engine.h"
#include "offline/base/json.h"
#include "offline/base/status.h"
#include "offline/store/store.h"

namespace mv {

// Runs its function when the scope ends, also when it ends by an exception:
// a flag such as Syncing must not stay set because a request threw.
template <class F>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(F f) : f_(std::move(f)) {}
  ~AtScopeEnd() { f_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  F f_;
};

// A pull must be full when forced, when no complete product list has been
// received (ready false), when there is no cursor, when no full pull of the
// shop succeeded in this run, or when the last full one is 6 hours old.
bool WantFull(bool force, bool ready, int64_t cursor, bool ranThisRun, int64_t lastFull,
              int64_t now);

// What applying a pull answer changed; on failure err holds the error, the
// counts are those reached before it and nothing of the pull was kept.
struct AppliedPull {
  PullChange change;
  Status err;
};

// Merges a decoded pull answer into the shop's catalogue and kv values in one
// transaction: products, ids and categories only when `products` is a list;
// `cursor` and `shift` always; `vat` and `shop_base` when given; for a full
// pull `last_full` = nowMs and `prod_ready` = nowMs when the answer listed
// every product id, else empty. `shift` is left out when marksSeen (the
// shop's MarkCount read before the pull was asked for) is given and a push
// has marked rows of the shop since: its shift is newer than the pull's.
AppliedPull ApplyPullBody(Store& st, std::string_view site, const Obj& answer, bool full,
                          int64_t nowMs, std::optional<uint64_t> marksSeen = std::nullopt);
// The write that raises the shop's server_time to t (none for t <= 0), for
// callers that store it together with other changes.
void serverTimeWrite(int64_t t, KVWrites& out);

// Raises the shop's server_time to t when t is above 0 and above the stored
// value; never lowers it, also when called from several threads at once.
void NoteServerTime(Store& st, std::string_view site, int64_t t);
// The shop's server_time, 0 when missing.
int64_t ServerSeen(Store& st, std::string_view site);

}  // namespace mv
