// What tests of the real executable share: where the build put it, the
// contents of the files it leaves, and polling for what it does next.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace mvtest {

// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);

// Polls `done` every `every` until it holds or `limit` has passed on the
// steady clock; its last answer.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(20));

// The build folder: MV_BINARY_DIR, else this test program's own folder (the
// executables of a build sit side by side).
std::string binaryDir();

}  // namespace mvtest
