// Stand-ins for the push, the pull and the warm-up, which are not built yet:
// the cycle and freshen call them, and they change nothing and report
// success. Whoever builds those operations replaces these bodies (or deletes
// this file when they are defined elsewhere).
#include "offline/engine.h"

namespace mv {

PushResult Engine::PushSite(const StorePtr&, const std::string&, const std::string&) {
  return PushResult{};
}

bool Engine::pullIf(const StorePtr&, const std::string&, bool, bool) { return true; }

void Engine::warmIf(const StorePtr&, const std::string&) {}

}  // namespace mv
