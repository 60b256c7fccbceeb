// The claim is an flock on a file in the data folder: the kernel drops it
// when the process ends however it ends, so a crash never leaves a stale
// claim behind. The hand-over goes through a Unix socket beside it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/single_instance.h"

namespace mv {

namespace {

constexpr size_t kMaxMessage = 4096;

// A name for the data folder that stays the same across builds and
// versions (std::hash need not): FNV-1a of its canonical path.
std::string folderHash(const std::string& dataDir) {
  std::error_code ec;
  std::string path = std::filesystem::weakly_canonical(dataDir, ec).string();
  if (ec || path.empty()) path = dataDir;
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The user's runtime folder when it is set and exists: private to the user,
// so no other user can take the socket's name first.
std::string runtimeDir() {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  if (!d || d[0] != '/') return "";
  struct stat st {};
  if (::stat(d, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return d;
}

// Fills `addr` for the socket of `dataDir`: in the runtime folder, named by
// the data folder's hash; without one, beside the lock file; a path too long
// for sun_path falls back to an abstract name (which any user could bind, so
// the peer is checked on both ends).
socklen_t socketAddress(const std::string& dataDir, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string path = instanceSocketPath(dataDir);
  if (path.size() < sizeof addr->sun_path) {
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  std::string name = "morvane-" + folderHash(dataDir);
  std::memcpy(addr->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int listenAt(const std::string& dataDir) {
  sockaddr_un addr;
  socklen_t len = socketAddress(dataDir, &addr);
  if (addr.sun_path[0]) ::unlink(addr.sun_path);  // left by an earlier run; we hold the claim
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  if (addr.sun_path[0]) ::chmod(addr.sun_path, 0600);
  return fd;
}

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void setTimeout(int fd, int opt, std::chrono::milliseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000),
             static_cast<suseconds_t>(d.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// One message from a later start: read to its end, answer one byte.
void takeMessage(int fd, const std::function<void(std::string)>& onMessage) {
  if (!sameUser(fd)) return;
  setTimeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(2000));
  std::string msg;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
    if (msg.size() > kMaxMessage) return;  // not one of ours
  }
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  (void)!::write(fd, "k", 1);
  onMessage(std::move(msg));
}

}  // namespace

std::string instanceSocketPath(const std::string& dataDir) {
  std::string run = runtimeDir();
  if (!run.empty()) {
    std::string path = run + "/morvane-" + folderHash(dataDir) + ".sock";
    if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
  }
  return dataDir + "/instance.sock";
}

SingleInstance::~SingleInstance() {
  // The listener thread may still be blocked in accept(); the descriptors
  // stay open until the process ends, which also releases the claim.
}

void SingleInstance::listen(std::function<void(std::string)> onMessage) {
  if (listenFd_ < 0) return;
  std::thread([fd = listenFd_, onMessage = std::move(onMessage)] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      try {
        takeMessage(c, onMessage);
      } catch (...) {
      }
      ::close(c);
    }
  }).detach();
}

Result<InstanceClaim> claimInstance(const std::string& dataDir, const std::string& message,
                                    std::chrono::milliseconds wait) {
  std::string lockPath = dataDir + "/instance.lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Error(Code::kIO, lockPath + ": " + std::strerror(errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
    InstanceClaim claim;
    claim.primary = std::make_unique<SingleInstance>(lock, listenAt(dataDir));
    return claim;
  }
  ::close(lock);
  if (message.size() > kMaxMessage) return Error(Code::kInvalid, "start page too long");
  sockaddr_un addr;
  socklen_t len = socketAddress(dataDir, &addr);
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(Code::kIO, std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      // Whoever listens gets the start page: it must be this user's app.
      if (!sameUser(fd)) {
        ::close(fd);
        return Error(Code::kUnavailable,
                     "the running instance's socket belongs to another user");
      }
      std::string line = message + "\n";
      bool sent = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::shutdown(fd, SHUT_WR);
      setTimeout(fd, SO_RCVTIMEO, wait);
      char ack = 0;
      bool taken = sent && ::read(fd, &ack, 1) == 1 && ack == 'k';
      ::close(fd);
      if (taken) return InstanceClaim{};
    } else {
      ::close(fd);
    }
    // The running instance may still be starting up and not listen yet.
    if (std::chrono::steady_clock::now() >= end)
      return Error(Code::kUnavailable, "another instance is running but does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace mv
