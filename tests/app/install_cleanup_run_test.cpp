// The clean-up of an older installation on real files and processes: a fake
// old installation in a temporary data folder, its "executable" a copy of
// /bin/sleep that runs while the clean-up works.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/install_cleanup.h"
#include "app/support/browser_loop.h"

// POSIX leaves this declaration to the program; OldApp passes it on so the spawned child gets the
// test's environment.
extern char** environ;

namespace mv {
namespace {

using namespace mvtest;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the data is on file when this
// returns. A failed open goes unreported.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A running copy of the old executable; reaped (and killed if need be) at
// the end.
class OldApp {
 public:
  // The same user takes the plain spawn. Another user needs fork, because the ids must change in
  // the child before exec.
  explicit OldApp(const std::string& exe, uid_t uid = ::getuid()) {
    if (uid == ::getuid()) {
      std::string a0 = exe, a1 = "300";
      char* argv[] = {a0.data(), a1.data(), nullptr};
      // On failure the pid's content is unspecified; -1 keeps the later pid checks from acting on
      // it.
      if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Group before user: once setuid has given up root, setgid would be refused. _exit skips the
      // exit handlers and buffered output copied from the test process.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
      ::execl(exe.c_str(), exe.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~OldApp() {
    // kill with -1 would signal every process it may reach, and a reaped pid may already belong to
    // another process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The signal that ended it, 0 while it runs or when it exited.
  int endedBy() {
    int st = 0;
    // WNOHANG means no waiting: a child still shutting down also gives 0, so a test expecting a
    // signal needs the process ended before the clean-up returns.
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return 0;
    reaped_ = true;
    return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits until /proc shows `exe` as `pid`'s executable (it has exec'd).
bool runsFile(pid_t pid, const std::string& exe) {
  // 200 tries 10 ms apart, so about two seconds before giving up.
  for (int i = 0; i < 200; i++) {
    std::error_code ec;
    // Between fork and exec the link still names the test binary. A failed read gives an empty
    // path, which doesn't match.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe) return true;
    ::usleep(10000);
  }
  return false;
}

class InstallCleanupRunTest : public ::testing::Test {
 protected:
  // A data folder under `sub` (created) with the old installation's files;
  // shortcut.txt holds `shortcutText`.
  void makeOldInstall(const std::string& sub, const std::string& shortcutText) {
    // /proc shows paths with symlinks resolved, so the root must be resolved too for string
    // comparisons to match.
    root = fs::weakly_canonical(tmp.path()).string();
    p.dataDir = root + "/" + sub + "/Morvane";
    p.desktopDir = root + "/" + sub + "/Desktop";
    p.appsDir = root + "/" + sub + "/applications";
    // The test binary plays the new app, which runs from outside the data folder.
    p.runningExe = fs::canonical("/proc/self/exe").string();
    for (auto& d : {p.dataDir, p.desktopDir, p.appsDir}) fs::create_directories(d);
    oldExe = p.dataDir + "/morvane";
    fs::copy_file("/bin/sleep", oldExe);
    ::chmod(oldExe.c_str(), 0755);
    for (const char* f : {"/morvane.old", "/morvane.new", "/store.png"})
      writeFile(p.dataDir + f, "old");
    writeFile(p.dataDir + "/shortcut.txt", shortcutText);
    writeFile(p.dataDir + "/diag.txt", "kept");
  }
  // symlink_status doesn't follow links, so a dangling link still counts as present.
  bool gone(const std::string& path) { return !fs::exists(fs::symlink_status(path)); }
  void expectOldFilesGone() {
    for (const char* f : {"/morvane", "/morvane.old", "/morvane.new", "/store.png", "/shortcut.txt"})
      EXPECT_TRUE(gone(p.dataDir + f)) << f;
    EXPECT_FALSE(gone(p.dataDir + "/diag.txt")) << "a file of ours went with them";
  }

  TempDir tmp;
  std::string root, oldExe;
  InstallPaths p;
};

TEST_F(InstallCleanupRunTest, StopsTheOldAppAndRemovesItsFilesAndShortcuts) {
  // The space and newline around the name must be trimmed for "My Shop.desktop" to be found.
  makeOldInstall("home", " My Shop\n");
  for (auto& d : {p.desktopDir, p.appsDir}) {
    writeFile(d + "/My Shop.desktop", "[Desktop Entry]");
    writeFile(d + "/Other.desktop", "[Desktop Entry]");
  }
  OldApp old(oldExe);
  ASSERT_TRUE(old.running());
  cleanupInstallNow(p);
  EXPECT_EQ(old.endedBy(), SIGTERM);
  expectOldFilesGone();
  for (auto& d : {p.desktopDir, p.appsDir}) {
    EXPECT_TRUE(gone(d + "/My Shop.desktop")) << d;
    EXPECT_FALSE(gone(d + "/Other.desktop")) << d;
  }
}

TEST_F(InstallCleanupRunTest, ShortcutTextOfSpacesRemovesNoShortcutButTheFiles) {
  makeOldInstall("home", "   \n");
  // The two names blank text could lead to: ".desktop" when trimmed to nothing, "   .desktop" when
  // only the newline is dropped.
  writeFile(p.desktopDir + "/.desktop", "x");
  writeFile(p.desktopDir + "/   .desktop", "x");
  cleanupInstallNow(p);
  expectOldFilesGone();
  EXPECT_FALSE(gone(p.desktopDir + "/.desktop"));
  EXPECT_FALSE(gone(p.desktopDir + "/   .desktop"));
}

TEST_F(InstallCleanupRunTest, PathsWithQuotesAndPatternsAreTakenLiterally) {
  // Passed through a shell unquoted, these names would end a quote, run touch or expand the star.
  makeOldInstall("o'brien \"x\" $(touch pwned) *", "Bob's \"Shop\" *");
  writeFile(p.desktopDir + "/Bob's \"Shop\" *.desktop", "x");
  writeFile(p.desktopDir + "/Bob's \"Shop\" x.desktop", "x");  // what a pattern would match
  OldApp old(oldExe);
  ASSERT_TRUE(old.running());
  cleanupInstallNow(p);
  EXPECT_EQ(old.endedBy(), SIGTERM);
  expectOldFilesGone();
  EXPECT_TRUE(gone(p.desktopDir + "/Bob's \"Shop\" *.desktop"));
  EXPECT_FALSE(gone(p.desktopDir + "/Bob's \"Shop\" x.desktop"));
  // A relative path: touch would have created it in the test's working directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(InstallCleanupRunTest, NothingWhenTheAppRunsFromTheDataFolder) {
  makeOldInstall("home", "My Shop");
  writeFile(p.desktopDir + "/My Shop.desktop", "x");
  // Same setup as a normal clean-up except for this path, which now equals the old executable's.
  p.runningExe = p.dataDir + "/morvane";
  OldApp old(oldExe);
  ASSERT_TRUE(old.running());
  cleanupInstallNow(p);
  EXPECT_TRUE(old.running());
  EXPECT_FALSE(gone(oldExe));
  EXPECT_FALSE(gone(p.desktopDir + "/My Shop.desktop"));
  EXPECT_FALSE(gone(p.dataDir + "/shortcut.txt"));
}

TEST_F(InstallCleanupRunTest, NothingWithoutTheOldExecutable) {
  makeOldInstall("home", "My Shop");
  writeFile(p.desktopDir + "/My Shop.desktop", "x");
  // The other old files stay, so only the missing executable can stop the clean-up.
  fs::remove(oldExe);
  cleanupInstallNow(p);
  EXPECT_FALSE(gone(p.desktopDir + "/My Shop.desktop"));
  EXPECT_FALSE(gone(p.dataDir + "/store.png"));
}

TEST_F(InstallCleanupRunTest, OtherUsersProcessesAreLeftRunning) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  makeOldInstall("home", "My Shop");
  // The other user must reach the copy to run it.
  for (fs::path d = p.dataDir; d.string().size() >= root.size(); d = d.parent_path())
    ::chmod(d.c_str(), 0755);
  ::chmod(tmp.path().c_str(), 0755);
  OldApp theirs(oldExe, 65534);
  // Without this wait the clean-up could run before exec and spare the process merely because it
  // still shows the test binary.
  ASSERT_TRUE(runsFile(theirs.pid(), oldExe));
  cleanupInstallNow(p);
  // Root may signal any user's process, so survival comes from the clean-up's choice and not from
  // a refused kill.
  EXPECT_TRUE(theirs.running()) << "ended by signal " << theirs.endedBy();
  // Linux lets a running executable be unlinked, so the files go although the other user's process
  // lives on.
  expectOldFilesGone();
}

}  // namespace
}  // namespace mv
