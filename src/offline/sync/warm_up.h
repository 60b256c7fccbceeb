// The warm-up: a periodic fetch of the shop's panel reads into the response
// cache, so that the panel can be browsed offline, and the image addresses
// found in stored answers.
//
// WarmUp runs it for the engine, given only the EngineContext: it takes no
// lock of its own (one run at a time is kept by a flag), and calls the
// context and the store without holding anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "offline/engine/context.h"

namespace mv {

class WarmUp {
 public:
  explicit WarmUp(EngineContext& ctx) : ctx_(ctx) {}
  WarmUp(const WarmUp&) = delete;
  WarmUp& operator=(const WarmUp&) = delete;

  // Starts a warm-up in the background when one is due and none is running.
  void warmIf(const StorePtr& st, const std::string& site);
  // One warm-up run of the shop's panel reads, on the calling thread; true
  // when it went through the whole list.
  bool Warm(const StorePtr& st, const std::string& site);
  // A background warm-up started by warmIf has not ended yet.
  bool running() const { return warming_.load(); }

 private:
  EngineContext& ctx_;
  std::atomic<bool> warming_{false};
};

// The shop-relative reads fetched at every warm-up, in order.
const std::vector<std::string>& WarmList();

// A warm-up is due when none has completed (warmAt <= 0) or the last
// complete one ended 15 minutes or more before now.
bool WarmDue(int64_t warmAt, int64_t now);

// The distinct "/store-files/..." image addresses in the texts, in the order
// found (escaped slashes read as slashes), at most limit.
std::vector<std::string> ImagesIn(const std::vector<std::string>& bodies, size_t limit);

}  // namespace mv
