// How a TPM command reaches a TPM and its answer comes back: the kernel's
// character devices in the app, a socket to an emulator or a fake in tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "offline/base/status.h"

namespace mv::sysinfo {

using Deadline = std::chrono::steady_clock::time_point;

class TpmTransport {
 public:
  virtual ~TpmTransport() = default;
  // Sends `command` and returns the TPM's whole response (at most
  // kMaxResponse bytes); an error when it cannot be sent, the answer is too
  // long or malformed, or it is not complete by `deadline`.
  virtual Result<std::string> Transact(std::string_view command, Deadline deadline) = 0;
};

inline constexpr size_t kMaxResponse = 512;

// Opens a TPM character device (/dev/tpmrm0) without blocking; the error
// (code kNotFound when the path does not exist) names the path and the
// system's reason, e.g. "/dev/tpmrm0: Permission denied".
Result<std::unique_ptr<TpmTransport>> OpenTpmDevice(const std::string& path);

// A transport over an open descriptor, a TPM device or a connected stream
// socket, which it owns and closes.
std::unique_ptr<TpmTransport> TpmOverFd(int fd);

}  // namespace mv::sysinfo
