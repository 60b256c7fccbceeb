// mvRestart end to end: a copy of build/morvane in a temporary folder,
// started against the demo shop, downloads a newer build of itself, swaps it
// in and restarts when the panel asks; exactly one app runs afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/self_update.h"
#include "app/support/app_files.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Processes whose executable is `exe` (as /proc shows it, " (deleted)" and
// all).
std::vector<pid_t> processesRunning(const std::string& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec).string() == exe) out.push_back(std::stoi(name));
  }
  return out;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(SelfRestartTest, UpdatedAppRestartsAndExactlyOneRunsAfterwards) {
  DemoShop shop;
  ASSERT_TRUE(shop.ok());
  TempDir home;
  const std::string root = fs::weakly_canonical(home.path()).string();
  const std::string appDir = root + "/app", exe = appDir + "/morvane";
  fs::create_directories(appDir);
  fs::copy_file(binaryDir() + "/morvane", exe);
  ::chmod(exe.c_str(), 0755);
  const std::string newBuild = readFile(exe) + "\nbuild 1.0.30\n";
  ASSERT_TRUE(shop.setUpdateFile(updateFileName(), newBuild, "1.0.30"));

  const std::string errFile = root + "/app.err";
  pid_t first =
      startApp(exe, {shop.signInUrl("/store?site=" + shop.site() + "&lang=en&autorestart=1")}, root,
               shop.origin(), errFile);
  ASSERT_GT(first, 0);
  const std::string diagPath = root + "/Morvane/diag.txt";
  pid_t second = -1;
  struct Reap {
    pid_t& first;
    pid_t& second;
    ~Reap() {
      if (first > 0 && ::kill(first, SIGKILL) == 0) ::waitpid(first, nullptr, 0);
      if (second > 0) {
        ::kill(second, SIGTERM);
        for (int i = 0; i < 100 && ::kill(second, 0) == 0; i++) ::usleep(50000);
        ::kill(second, SIGKILL);
      }
    }
  } reap{first, second};

  // Once the download has begun, the shop offers the running version again,
  // so that the restarted app does not update (and restart) once more.
  auto downloads = [&] {
    auto rec = shop.record();
    const Arr* list = rec ? jArr(*rec, "downloads") : nullptr;
    return list ? list->size() : 0;
  };
  ASSERT_TRUE(waitUntil([&] { return downloads() >= 1; }, 60s)) << readFile(diagPath);
  ASSERT_TRUE(shop.setUpdateFile(updateFileName(), newBuild, "1.0.29"));

  int st = 0;
  ASSERT_TRUE(waitUntil([&] { return ::waitpid(first, &st, WNOHANG) == first; }, 60s))
      << "the first app did not end\n" << readFile(diagPath);
  first = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << readFile(errFile);
  EXPECT_TRUE(readFile(exe) == newBuild) << "the new build is not in place";

  // The new app is up when it has written its own start line.
  ASSERT_TRUE(waitUntil([&] { return count(readFile(diagPath), "start up=") == 2; }, 60s))
      << readFile(diagPath) << readFile(errFile);
  auto apps = processesRunning(exe);
  ASSERT_EQ(apps.size(), 1u) << readFile(diagPath);
  second = apps[0];
  // The old file goes 5 s after the new start; by then a second app that
  // handed over and ended would have shown too.
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(exe + ".old"); }, 20s));
  EXPECT_EQ(processesRunning(exe), std::vector<pid_t>{second});
  EXPECT_TRUE(processesRunning(exe + ".old").empty());
  EXPECT_TRUE(processesRunning(exe + ".old (deleted)").empty());
  EXPECT_EQ(count(readFile(diagPath), "second start"), 0) << readFile(diagPath);
}

}  // namespace
}  // namespace mv

namespace mv {
namespace {

// The new app's wait for the one that started it: the claim of the data
// folder is free only once that process has ended.
TEST(AwaitPredecessorTest, WaitsForTheStartingProcessToEnd) {
  struct Case {
    const char* what;
    int childSeconds;  // how long the predecessor runs; -1: no predecessor named
    std::chrono::milliseconds limit;
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {"no restart", -1, 10s, 0ms, 200ms},
      {"ends after 1 s", 1, 10s, 900ms, 4s},
      {"never ends in time", 30, 1s, 900ms, 3s},
  };
  for (const Case& c : cases) {
    pid_t child = -1;
    if (c.childSeconds >= 0) {
      child = ::fork();
      if (child == 0) {
        ::sleep(static_cast<unsigned>(c.childSeconds));
        _exit(0);
      }
      ::setenv("MORVANE_RESTART_FROM", std::to_string(child).c_str(), 1);
    }
    auto t0 = std::chrono::steady_clock::now();
    awaitPredecessor(c.limit);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.atLeast) << c.what;
    EXPECT_LT(took, c.below) << c.what;
    EXPECT_EQ(std::getenv("MORVANE_RESTART_FROM"), nullptr) << c.what;
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace mv
