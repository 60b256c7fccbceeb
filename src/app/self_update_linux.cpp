// The self-update's Linux side: the running file from /proc/self/exe, the
// swap's file operations, the restart, and the two bound functions.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/binding.h"
#include "app/diag_log.h"
#include "app/self_update.h"
#include "app/startup_hooks.h"

extern char** environ;

namespace mv {

namespace {

// Set by startAgain in the new process's environment: the pid of the app
// that is about to end and still holds the data folder.
constexpr const char* kRestartFromEnv = "MORVANE_RESTART_FROM";

Status sysError(const std::string& what, int err) {
  return Error(Code::kIO, what + ": " + std::strerror(err));
}

Status writeExecutableFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return sysError(path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return sysError(path, err);
    }
    off += static_cast<size_t>(n);
  }
  // The umask may have taken the execute bits; and the file must be on the
  // disk before a rename puts it at the executable's name, or a power cut
  // could leave an empty file there.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return sysError(path, err);
  }
  if (::close(fd) != 0) return sysError(path, errno);
  return Status::Ok();
}

struct UpdateState {
  std::atomic<bool> busy{false};  // a download runs or has succeeded in this run
  std::atomic<bool> restarting{false};  // set by mvRestart; never cleared
  std::mutex files;               // held by the swap and the leftover removal
};

}  // namespace

std::string myExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : p.string();
}

std::string updateFileName() {
#if defined(__x86_64__)
  return "morvane-linux-x86_64";
#elif defined(__aarch64__)
  return "morvane-linux-aarch64";
#elif defined(__i386__)
  return "morvane-linux-i686";
#else
  return "morvane-linux";
#endif
}

std::string_view executableMagic() { return "\x7f" "ELF"; }

std::string notSelfUpdatable(const std::string& exe) {
  if (exe.starts_with("/usr/") && !exe.starts_with("/usr/local/"))
    return exe + " is a packaged install; the package manager updates it";
  std::string dir = std::filesystem::path(exe).parent_path().string();
  if (dir.empty()) dir = ".";
  if (::access(dir.c_str(), W_OK) != 0)
    return "cannot replace " + exe + ": " + dir + ": " + std::strerror(errno);
  return "";
}

SwapFiles realSwapFiles() {
  SwapFiles fs;
  fs.writeExecutable = writeExecutableFile;
  fs.remove = [](const std::string& p) { ::unlink(p.c_str()); };
  fs.rename = [](const std::string& from, const std::string& to) -> Status {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename " + from, errno);
    return Status::Ok();
  };
  return fs;
}

Status startAgain(const std::string& exe) {
  std::vector<std::string> env;
  const std::string key = std::string(kRestartFromEnv) + "=";
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(key)) env.emplace_back(*e);
  env.push_back(key + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data());
  if (rc != 0) return sysError(exe, rc);
  return Status::Ok();
}

void awaitPredecessor(std::chrono::milliseconds limit) {
  const char* from = std::getenv(kRestartFromEnv);
  if (!from) return;
  const long pid = std::strtol(from, nullptr, 10);
  ::unsetenv(kRestartFromEnv);  // not for the processes this one starts
  if (pid <= 1 || pid == ::getpid()) return;
  // A pidfd turns readable once the process has ended (also while it waits
  // to be reaped as a zombie): it has let go of its claim by then.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
  }
  ::close(fd);
}

void setupSelfUpdateWith(Browser& b, UpdateOptions o) {
  auto state = std::make_shared<UpdateState>();
  auto opts = std::make_shared<const UpdateOptions>(std::move(o));

  // The swap's leftovers (the file before the last update, or a download
  // that was never swapped in) go once a predecessor started by mvRestart
  // has had time to end. An update of this run owns them by then: its
  // .old is the file this process runs from.
  std::thread([state, opts] {
    std::this_thread::sleep_for(opts->leftoverDelay);
    std::lock_guard<std::mutex> l(state->files);
    if (state->busy.load()) return;
    ::unlink((opts->exe + ".old").c_str());
    ::unlink((opts->exe + ".new").c_str());
  }).detach();

  Status s = b.bind("mvSelfUpdate", 1, [&b, state, opts](const Arr& a) -> Result<std::string> {
    const std::string version = a[0].is_string() ? std::string(a[0].as_string()) : "";
    if (!updateVersionOK(version) || !verNewer(version, kAppVersion)) return std::string();
    if (std::string why = notSelfUpdatable(opts->exe); !why.empty()) {
      diagLog("update " + version + ": " + why);
      b.dispatch([&b, version] { b.eval(updateReadyScript("fail", version)); });
      return std::string();
    }
    bool idle = false;
    if (!state->busy.compare_exchange_strong(idle, true)) return std::string();
    // The download can outlast the window (a quit, a test's end): its
    // answer goes through a handle that drops it then.
    std::thread([post = b.dispatcher(), &b, state, opts, version] {
      Status r = Error(Code::kInternal, "update task failed");
      try {
        std::lock_guard<std::mutex> l(state->files);
        r = downloadUpdate(*opts, version);
      } catch (...) {
      }
      if (!r.ok()) {
        state->busy.store(false);
        diagLog("update " + version + ": " + r.message());
      }
      std::string script = updateReadyScript(r.ok() ? "ready" : "fail", version);
      post([&b, script] { b.eval(script); });
    }).detach();
    return std::string();
  });
  if (!s.ok()) diagLog("update: " + s.message());

  s = b.bind("mvRestart", 0, [state, opts](const Arr&) -> Result<std::string> {
    // A second call while the window closes would start a second app.
    if (state->restarting.load()) return std::string();
    if (Status st = startAgain(opts->exe); !st.ok()) return st;
    state->restarting.store(true);
    if (opts->quit) opts->quit();
    return std::string();
  });
  if (!s.ok()) diagLog("update: " + s.message());
}

void setupSelfUpdate(Browser& b, const std::string& startOrigin) {
  UpdateOptions o;
  o.exe = myExe();
  o.startOrigin = startOrigin;
  o.publicKey = builtInUpdateKey();
  o.quit = [&b] { quitWithoutQuestion(b); };
  setupSelfUpdateWith(b, std::move(o));
}

}  // namespace mv
