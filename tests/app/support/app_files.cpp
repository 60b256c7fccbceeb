/*
 * Starts the real executable as a child process and lets a test watch it from outside. startApp
 * builds the argument list and environment, spawnLogged turns them into a posix_spawn call, and
 * the test can then poll with waitUntil and read the log with readFile. Nothing here waits for the
 * child to end, so the caller must reap the pid it gets.
 */
#include "app/support/app_files.h"

#include <fcntl.h>
#include <spawn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace mvtest {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One more call after the deadline, so a condition that came true during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

std::string binaryDir() {
  if (const char* d = std::getenv("MV_BINARY_DIR"); d && *d) return d;
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& errFile, bool truncate) {
  // posix_spawn wants non-const char pointers, hence the copies. Both vectors must stay unchanged
  // from here on, or the pointers in a and e would dangle.
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : vars) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(),
                                   O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), 0644);
  pid_t pid = -1;
  if (argv.empty() || posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

pid_t startApp(const std::string& exe, const std::vector<std::string>& args,
               const std::string& dataHome, const std::string& origin, const std::string& errFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    // Inherited entries are dropped, not just followed by new ones: with two entries of one name,
    // getenv would normally find the older.
    if (kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("MORVANE_") || kv.starts_with("LANG="))
      continue;
    env.push_back(kv);
  }
  env.push_back("XDG_DATA_HOME=" + dataHome);
  env.push_back("MORVANE_SERVICE_ORIGIN=" + origin);
  env.push_back("LANG=C.UTF-8");
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnLogged(argv, env, errFile, false);
}

}  // namespace mvtest
