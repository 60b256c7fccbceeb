// The older installation's processes are found through /proc/<pid>/exe and
// stopped by signal; its files go by unlink. No shell, no patterns.
#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/install_cleanup.h"
#include "app/self_update.h"
#include "app/start_page.h"

namespace mv {

namespace {

namespace fs = std::filesystem;

std::string resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// The user's own processes whose executable is `exe` (also once `exe` has
// been deleted or replaced under them); never this process.
std::vector<pid_t> processesRunning(const std::string& exe) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const uid_t me = ::getuid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || pid == ::getpid()) continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat st;
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    char buf[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) continue;
    std::string target(buf, static_cast<size_t>(n));
    if (target == exe || target == exe + " (deleted)") out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

InstallPaths installPaths(const std::string& dataDir) {
  InstallPaths p;
  p.dataDir = resolved(dataDir);
  p.runningExe = myExe();
  const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  p.desktopDir = desktop ? desktop : std::string(g_get_home_dir()) + "/Desktop";
  p.appsDir = std::string(g_get_user_data_dir()) + "/applications";
  return p;
}

void cleanupInstallNow(const InstallPaths& p) {
  auto plan = planInstallCleanup(p, readWholeFile(p.dataDir + "/shortcut.txt"));
  if (!plan) return;
  struct stat st;
  if (::lstat(plan->oldExe.c_str(), &st) != 0) return;
  // Asked to end first, so that an old app still open closes its databases;
  // whatever still runs it after the wait is killed.
  for (pid_t pid : processesRunning(plan->oldExe)) ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (pid_t pid : processesRunning(plan->oldExe)) ::kill(pid, SIGKILL);
  for (const std::string& f : plan->shortcuts) ::unlink(f.c_str());
  for (const std::string& f : plan->files) ::unlink(f.c_str());
}

void cleanupOldInstall(const std::string& dataDir) {
  std::thread([dataDir] {
    try {
      cleanupInstallNow(installPaths(dataDir));
    } catch (...) {
    }
  }).detach();
}

}  // namespace mv
