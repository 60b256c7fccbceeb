// What tests of the real executable share: where the build put it, how it
// is started, the contents of the files it leaves, and polling for what it
// does next.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// Starts argv[0] with `argv` and the environment `env` ("NAME=value"), its
// standard error written to `errFile` (emptied first when `truncate`,
// appended to otherwise). The child's pid, or -1 when it could not start.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& errFile, bool truncate);

// Starts the app's executable `exe` with `args` on a data folder and a
// service of the test's own: this process's environment without its
// XDG_DATA_HOME, MORVANE_* and LANG, with XDG_DATA_HOME=`dataHome`,
// MORVANE_SERVICE_ORIGIN=`origin` and LANG=C.UTF-8. Standard error is
// appended to `errFile`, so that an app it starts again adds to it. The
// child's pid, or -1.
pid_t startApp(const std::string& exe, const std::vector<std::string>& args,
               const std::string& dataHome, const std::string& origin, const std::string& errFile);

}  // namespace mvtest
