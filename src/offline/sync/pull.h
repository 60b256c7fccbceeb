// Catalogue pulls: which kind of pull to make, how a pull answer becomes
// the local catalogue, and the shop's newest server time.
//
// Puller makes the pull for the engine, given only the EngineContext.
//
// Lock order: Puller::pullMu_ (the pull lock) is held across the server
// request and the store's transaction; under it Puller::mu_ and the engine's
// status lock (through the context) are taken, each for in-memory work only.
// The push lock, when a caller holds it, comes before the pull lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "offline/base/json.h"
#include "offline/base/mutex.h"
#include "offline/base/status.h"
#include "offline/engine/context.h"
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
// `cursor` and `shift` always; `vat` and `shop_base` when given;
// `server_time` raised to the answer's (never lowered); for a full
// pull `last_full` = nowMs and `prod_ready` = nowMs when the answer listed
// every product id, else empty. `shift` is left out when marksSeen (the
// shop's MarkCount read before the pull was asked for) is given and a push
// or a write stored as a mark (Store::PutMarked) has stored the shop's shift
// since: that shift is newer than the pull's.
AppliedPull ApplyPullBody(Store& st, std::string_view site, const Obj& answer, bool full,
                          int64_t nowMs, std::optional<uint64_t> marksSeen = std::nullopt);
// The rows of a pull answer's product list decoded apart from the answer.
class DecodedRows : public PullRows {
 public:
  // A record did not decode: the answer is not valid JSON after all, and
  // must be treated as one that does not decode (Next answered an error).
  virtual bool Invalid() const = 0;
};

// A pull answer's text decoded. A large answer's product list is left out
// of answer (an empty list stands in its place) and its records come from
// rows instead, decoded on a few threads while the store merges them, so
// that no decoded copy of the whole list exists at any time; rows then
// reads the text, which must outlive it. nullopt when the text is not a
// JSON object.
struct DecodedPull {
  Obj answer;
  std::unique_ptr<DecodedRows> rows;  // nullptr: the list is in answer
};
// Answers from this size on are decoded in slices; smaller ones decode fast
// enough whole.
constexpr size_t kSplitFrom = 1 << 20;
std::optional<DecodedPull> DecodePull(std::string_view site, std::string_view text,
                                      size_t splitFrom = kSplitFrom);

// The write that raises the shop's server_time to t (none for t <= 0), for
// callers that store it together with other changes.
void serverTimeWrite(int64_t t, KVWrites& out);

// The shop's server_time, 0 when missing.
int64_t ServerSeen(Store& st, std::string_view site);

// A full product list of the shop has been received.
bool LocalReady(Store& st, const std::string& site);

class Puller {
 public:
  explicit Puller(EngineContext& ctx) : ctx_(ctx) {}
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // One pull of the shop under the pull lock; false only when the server was
  // not reached. onlyIfDirty: nothing unless the shop is dirty; quiet: no
  // local change notice.
  bool pullIf(const StorePtr& st, const std::string& site, bool onlyIfDirty, bool quiet)
      MV_EXCLUDES(pullMu_, mu_);

  // One pull request and its application. ok is false only when the server
  // was not reached; full tells which kind of pull was made.
  struct PullOutcome {
    bool ok = true;
    PullChange change;
    bool full = false;
  };
  PullOutcome pullOnce(const StorePtr& st, const std::string& site, bool force) MV_EXCLUDES(mu_);

 private:
  EngineContext& ctx_;
  Mutex pullMu_;                         // held for the whole of one pullIf
  Mutex mu_ MV_ACQUIRED_AFTER(pullMu_);  // in-memory state below only
  // "<mobile>|<site>": a full pull succeeded since the process started.
  std::map<std::string, bool> fullThisRun_ MV_GUARDED_BY(mu_);
};

}  // namespace mv
