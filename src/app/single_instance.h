// One running app per data folder. Two processes must never share one web
// profile or one account database, so a second start hands its message (the
// start page it was given) to the running one and ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "offline/base/status.h"

namespace mv {

class SingleInstance {
 public:
  SingleInstance(int lockFd, int listenFd) : lockFd_(lockFd), listenFd_(listenFd) {}
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts taking the messages of later starts on a thread of its own;
  // `onMessage` runs on that thread with each message (possibly empty).
  // Only processes of the same user are heard.
  void listen(std::function<void(std::string)> onMessage);

 private:
  const int lockFd_;    // constant; holds the lock until the process ends
  const int listenFd_;  // constant; -1 when no socket could be made
};

// The outcome of a start: `primary` set when this process is now the running
// instance, null when the running one took `message`.
struct InstanceClaim {
  std::unique_ptr<SingleInstance> primary;
};

// Where the running instance of `dataDir` listens: in $XDG_RUNTIME_DIR when
// that folder exists, named by a hash of the data folder's path; otherwise
// <dataDir>/instance.sock. (A path too long for a socket address is
// replaced by an abstract name.)
std::string instanceSocketPath(const std::string& dataDir);

// Claims the data folder `dataDir` (which must exist) through a lock file,
// <dataDir>/instance.lock; the running instance listens on
// instanceSocketPath. When another process holds the claim, `message` (at
// most 4 KiB) is sent to it, waiting up to `wait` for it to listen; only to
// a listener of the same user. Errors: kIO when the lock file cannot be
// opened; kUnavailable when the running instance does not take the message
// in time, or its socket belongs to another user (this process must then
// end without opening the profile).
Result<InstanceClaim> claimInstance(const std::string& dataDir, const std::string& message,
                                    std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace mv
