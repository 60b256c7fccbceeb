// The morvane executable end to end: started against the demo shop with its
// own data folder, a second start for the same folder, an offline start, and
// a start without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "app/support/app_files.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"

extern char** environ;

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;

// One run of build/morvane with a changed environment; killed at the end.
class App {
 public:
  App(const std::vector<std::string>& args, const std::map<std::string, std::string>& set,
      const std::vector<std::string>& unset, const std::string& errFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string kv = *e, k = kv.substr(0, kv.find('='));
      if (set.count(k) || std::find(unset.begin(), unset.end(), k) != unset.end()) continue;
      env.push_back(kv);
    }
    for (auto& [k, v] : set) env.push_back(k + "=" + v);
    std::vector<std::string> argv = {binaryDir() + "/morvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawnLogged(argv, env, errFile, true);
  }
  ~App() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when still running after `t`.
  int wait(std::chrono::milliseconds t) {
    int code = -1;
    waitUntil(
        [&] {
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
          exited_ = true;
          code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        t);
    return code;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

class AppStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shop.ok());
    env = {{"XDG_DATA_HOME", home.path()},
           {"MORVANE_SERVICE_ORIGIN", shop.origin()},
           {"LANG", "C.UTF-8"}};
    dir = home.path() + "/Morvane";
  }
  std::string diag() { return readFile(dir + "/diag.txt"); }
  bool requested(const std::string& path) {
    auto rec = shop.record();
    const Arr* reqs = rec ? jArr(*rec, "requests") : nullptr;
    if (!reqs) return false;
    for (const Val& r : *reqs)
      if (r.is_object() && jStr(r.as_object(), "path") == path) return true;
    return false;
  }

  DemoShop shop;
  TempDir home;
  std::map<std::string, std::string> env;
  std::string dir;
};

TEST_F(AppStartTest, OpensThePanelAndASecondStartHandsOverItsPage) {
  std::string panel = "/store?site=" + shop.site() + "&lang=en";
  App first({shop.signInUrl(panel)}, env, {}, home.path() + "/first.err");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(waitUntil([&] { return diag().find("start up=true") != std::string::npos; }, 20s))
      << diag();
  // The panel saves its page through mvSetHome: the bound functions answer
  // the service's own documents in the real app.
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(dir + "/home.txt").find("/store") != std::string::npos; }, 20s));

  // The panel's device report, 15 s after its load, carries the app's
  // machine description from mvSystemInfo.
  Obj body;
  EXPECT_TRUE(waitUntil(
      [&] {
        auto rec = shop.record();
        const Arr* d = rec ? jArr(*rec, "devices") : nullptr;
        if (!d || d->empty() || !d->front().is_object()) return false;
        const Obj* b = jObj(d->front().as_object(), "body");
        if (b) body = *b;
        return b != nullptr;
      },
      40s))
      << "no device report";
  RecordProperty("device", Text(body));
  for (const char* k : {"app_version", "computer", "windows_build", "windows", "windows_release",
                        "remote", "session", "client", "tpm", "gpu"})
    EXPECT_TRUE(has(&body, k)) << k << " missing in " << Text(body);
  EXPECT_TRUE(has(jObj(&body, "tpm"), "present")) << Text(body);

  App second({shop.origin() + "/shop/second"}, env, {}, home.path() + "/second.err");
  EXPECT_EQ(second.wait(10s), 0) << readFile(home.path() + "/second.err");
  EXPECT_TRUE(waitUntil([&] { return requested("/shop/second"); }, 10s))
      << "the running app did not open the handed-over page";
  EXPECT_NE(diag().find("second start: " + shop.origin() + "/shop/second"), std::string::npos);
  EXPECT_EQ(first.wait(0ms), -1) << "the first app ended";
}

TEST_F(AppStartTest, OfflineStartShowsTheOfflinePageWhichOpensThePanelLater) {
  ASSERT_TRUE(shop.setMode("unreachable"));
  App app({shop.origin() + "/shop/later"}, env, {}, home.path() + "/app.err");
  ASSERT_TRUE(waitUntil([&] { return diag().find("start up=false") != std::string::npos; }, 20s))
      << diag();
  EXPECT_NE(diag().find("ready= start=" + shop.origin() + "/shop/later"), std::string::npos);
  ASSERT_TRUE(shop.setMode("up"));
  EXPECT_TRUE(waitUntil([&] { return requested("/shop/later"); }, 20s));
}

// The session cookie and the account databases are the user's alone: after
// a start and a sign-in nothing the app or its web engine made can be read
// by anyone else, the XDG data home the app had to make included.
TEST_F(AppStartTest, EverythingInTheDataFolderIsPrivate) {
  const std::string xdg = home.path() + "/xdg/data";
  env["XDG_DATA_HOME"] = xdg;
  dir = xdg + "/Morvane";
  App app({shop.signInUrl("/store?site=" + shop.site() + "&lang=en")}, env, {},
          home.path() + "/app.err");
  ASSERT_TRUE(app.started());
  // Signed in (the engine keeps the account), the panel's service worker
  // ready, the cookie database written.
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::filesystem::exists(dir + "/offline/account.json") &&
               std::filesystem::exists(dir + "/offline/panel_ready.txt") &&
               std::filesystem::exists(dir + "/WebKit/cookies.sqlite");
      },
      40s))
      << diag();
  std::this_thread::sleep_for(2s);  // the engine's databases and the web engine's caches
  int files = 0;
  std::vector<std::string> open;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return;
    files++;
    if (st.st_mode & 077) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      open.push_back(p.string() + " " + mode);
    }
  };
  check(home.path() + "/xdg");
  check(xdg);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(xdg, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    check(it->path());
  EXPECT_GT(files, 10) << "the app made hardly anything";
  for (const std::string& f : open) ADD_FAILURE() << "readable by others: " << f;
}

// A data folder that cannot be made: the system's reason and the folder in
// the message (on standard error too), exit code 1. A file where a folder
// should be fails for root as well.
TEST_F(AppStartTest, DataFolderThatCannotBeMadeIsNamedWithItsReason) {
  std::ofstream(home.path() + "/file") << "x";
  env["XDG_DATA_HOME"] = home.path() + "/file";
  std::string err = home.path() + "/app.err";
  App app({}, env, {"DISPLAY", "WAYLAND_DISPLAY"}, err);
  EXPECT_EQ(app.wait(20s), 1);
  std::string text = readFile(err);
  EXPECT_NE(text.find("The app's data folder could not be created:"), std::string::npos) << text;
  EXPECT_NE(text.find(home.path() + "/file/Morvane"), std::string::npos) << text;
  EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;

  // With a display the same text is on standard error while the message
  // box waits for the user.
  std::string shown = home.path() + "/shown.err";
  App boxed({}, env, {}, shown);
  EXPECT_TRUE(
      waitUntil([&] { return readFile(shown).find("Not a directory") != std::string::npos; }, 20s))
      << readFile(shown);
  EXPECT_EQ(boxed.wait(1s), -1) << "the message box is up until it is dismissed";
}

TEST_F(AppStartTest, NoDisplayIsNamedInTheUiLanguage) {
  struct Case {
    const char* lang;
    const char* text;
  } cases[] = {{"C.UTF-8", "The display could not be opened."},
               {"fa_IR.UTF-8", "صفحه‌ی نمایش باز نشد."},
               {"ar_EG.UTF-8", "تعذّر فتح شاشة العرض."}};
  for (const Case& c : cases) {
    auto e = env;
    e["LANG"] = c.lang;
    std::string err = home.path() + "/nodisplay.err";
    App app({}, e, {"DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}, err);
    EXPECT_EQ(app.wait(20s), 1) << c.lang;
    EXPECT_NE(readFile(err).find(c.text), std::string::npos) << readFile(err);
    EXPECT_EQ(readFile(err).find("WebKitGTK"), std::string::npos) << readFile(err);
  }
}

}  // namespace
}  // namespace mv
