// The warm-up: a periodic fetch of the shop's panel reads into the response
// cache, so that the panel can be browsed offline, and the image addresses
// found in stored answers.
//
// The run itself (Engine::warmIf, Engine::Warm) is an Engine method in
// warm_up.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mv {

// The shop-relative reads fetched at every warm-up, in order.
const std::vector<std::string>& WarmList();

// A warm-up is due when none has completed (warmAt <= 0) or the last
// complete one ended 15 minutes or more before now.
bool WarmDue(int64_t warmAt, int64_t now);

// The distinct "/store-files/..." image addresses in the texts, in the order
// found (escaped slashes read as slashes), at most limit.
std::vector<std::string> ImagesIn(const std::vector<std::string>& bodies, size_t limit);

}  // namespace mv
