// The TPM through a file descriptor. The kernel's /dev/tpmrm0 takes a whole
// command in one write and gives the whole response in one read; a stream
// socket (an emulator) may split either, so the response is read until the
// length in its header is in. Opened non-blocking, the device runs the
// command in the background and poll() says when the answer is ready, so a
// stuck TPM costs no more than the deadline.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "sysinfo/tpm_transport.h"

namespace mv::sysinfo {

namespace {

int msLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

// False when the deadline passed first or poll failed (errno tells which;
// ETIMEDOUT for the deadline).
bool waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = msLeft(deadline);
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (ms > 0) continue;  // woke a little early
      errno = ETIMEDOUT;
    }
    return false;
  }
}

uint32_t declaredSize(const std::string& r) {
  uint32_t n = 0;
  for (size_t i = 2; i < 6; ++i) n = n << 8 | static_cast<unsigned char>(r[i]);
  return n;
}

class FdTransport final : public TpmTransport {
 public:
  explicit FdTransport(int fd) : fd_(fd) {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  }
  ~FdTransport() override {
    if (fd_ < 0) return;
    // Closing the device waits for a command still running in the kernel:
    // after a time-out, let that wait happen off the caller's thread.
    if (inFlight_)
      std::thread([fd = fd_] { ::close(fd); }).detach();
    else
      ::close(fd_);
  }

  Result<std::string> Transact(std::string_view command, Deadline deadline) override {
    inFlight_ = true;
    size_t sent = 0;
    while (sent < command.size()) {
      ssize_t n = send(command.data() + sent, command.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        if (!waitFor(fd_, POLLOUT, deadline)) return failure("write");
      } else {
        return failure("write");
      }
    }
    std::string r;
    char buf[kMaxResponse + 1];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        r.append(buf, static_cast<size_t>(n));
        if (r.size() < 6) continue;
        uint32_t size = declaredSize(r);
        if (size < 10 || size > kMaxResponse)
          return Error(Code::kInvalid, "TPM response size " + std::to_string(size));
        if (r.size() >= size) {
          r.resize(size);
          break;
        }
      } else if (n == 0) {
        if (r.empty()) return Error(Code::kUnavailable, "TPM closed without answering");
        break;  // the peer said all it had: let the parser judge it
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN) {
        if (!waitFor(fd_, POLLIN, deadline)) return failure("read");
      } else {
        return failure("read");
      }
    }
    inFlight_ = false;
    return r;
  }

 private:
  // A socket must not kill the process with SIGPIPE when its peer is gone.
  ssize_t send(const char* p, size_t n) {
    if (!notSocket_) {
      ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r >= 0 || errno != ENOTSOCK) return r;
      notSocket_ = true;
    }
    return ::write(fd_, p, n);
  }
  Status failure(const char* what) const {
    if (errno == ETIMEDOUT) return Error(Code::kBusy, "TPM did not answer in time");
    return Error(Code::kIO, std::string("TPM ") + what + ": " + std::strerror(errno));
  }

  const int fd_;
  bool inFlight_ = false;  // a command went out and its whole answer has not come back
  bool notSocket_ = false;
};

}  // namespace

Result<std::unique_ptr<TpmTransport>> OpenTpmDevice(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Error(e == ENOENT ? Code::kNotFound : Code::kIO, path + ": " + std::strerror(e));
  }
  return std::unique_ptr<TpmTransport>(new FdTransport(fd));
}

std::unique_ptr<TpmTransport> TpmOverFd(int fd) { return std::make_unique<FdTransport>(fd); }

}  // namespace mv::sysinfo
