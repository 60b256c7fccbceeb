/*
 * Scripts the far end of a socket pair from a background thread, and builds response bytes for it
 * to send. The constructor starts serve(), which gathers the command under mu_ before it sends
 * anything, so a test that has the answer can also read the whole command from received(). The
 * destructor shuts the socket down first, because the join would otherwise wait for a read that
 * never returns.
 */
#include "sysinfo/support/fake_tpm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace mv::sysinfo::testing {

FakeTpm::FakeTpm(std::string answer, Mode mode) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  mine_ = sv[0];
  theirs_ = sv[1];
  thread_ = std::thread([this, answer = std::move(answer), mode] { serve(answer, mode); });
}

FakeTpm::~FakeTpm() {
  if (mine_ >= 0) ::shutdown(mine_, SHUT_RDWR);  // wakes a read still waiting
  if (thread_.joinable()) thread_.join();
  if (mine_ >= 0) ::close(mine_);
  if (theirs_ >= 0) ::close(theirs_);
}

std::unique_ptr<TpmTransport> FakeTpm::transport() {
  int fd = theirs_;
  // The caller now holds the descriptor; -1 keeps the destructor from closing it too.
  theirs_ = -1;
  return TpmOverFd(fd);
}

std::string FakeTpm::received() {
  MutexLock l(mu_);
  return received_;
}

void FakeTpm::serve(std::string answer, Mode mode) {
  // A command is 22 bytes; a silent TPM keeps reading until it is closed.
  size_t got = 0;
  char buf[64];
  while (mode == Mode::kSilent || got < 22) {
    ssize_t n = ::read(mine_, buf, sizeof buf);
    if (n <= 0) return;
    got += static_cast<size_t>(n);
    MutexLock l(mu_);
    received_.append(buf, static_cast<size_t>(n));
  }
  // An empty answer gives step 0, but the loop below is then never entered.
  size_t step = mode == Mode::kSplit ? 5 : answer.size();
  for (size_t at = 0; at < answer.size(); at += step) {
    if (::send(mine_, answer.data() + at, std::min(step, answer.size() - at), MSG_NOSIGNAL) < 0)
      return;
    if (mode == Mode::kSplit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string CapResponse(uint32_t rc, const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                        int count) {
  std::string r;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) r.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The header takes 19 bytes and each pair 8, so two pairs declare 35, whatever `count` says.
  uint32_t size = static_cast<uint32_t>(19 + 8 * pairs.size());
  put(0x8001, 2);
  put(size, 4);
  put(rc, 4);
  put(0, 1);  // moreData
  put(6, 4);  // TPM_CAP_TPM_PROPERTIES
  put(count < 0 ? static_cast<uint32_t>(pairs.size()) : static_cast<uint32_t>(count), 4);
  for (auto [p, v] : pairs) {
    put(p, 4);
    put(v, 4);
  }
  return r;
}

}  // namespace mv::sysinfo::testing
