// The app's own views of the network: whether it reaches the service itself
// (the start-up probe and the connectivity watch), and what the desktop's
// network monitor reports (the OS network watch).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace mv {

inline constexpr std::chrono::milliseconds kProbeTimeout{5000};
inline constexpr std::chrono::milliseconds kWatchAfterSuccess{8000};
inline constexpr std::chrono::milliseconds kWatchAfterFailure{3000};
inline constexpr std::chrono::milliseconds kOsNetInterval{2000};

// One HEAD request to `url` with an overall time-out (connection, TLS,
// redirects and headers). Any HTTP answer, whatever its status, is true; a
// transport error, a certificate that the system store does not trust, or the
// time-out is false. Any thread.
bool probeUrl(const std::string& url, std::chrono::milliseconds timeout = kProbeTimeout);

// probeUrl(startOrigin + "/"), the start-up probe; blocks for at most 5 s.
bool isOnline(const std::string& startOrigin);

// The online flag: whether the app reached the service at its last attempt.
std::atomic<bool>& onlineFlag();

// Sets the online flag to `initial`, then probes `startOrigin` for the life of
// the process on a thread of its own: 8 s after a success, 3 s after a
// failure, each result stored in the online flag.
void watchOnline(const std::string& startOrigin, bool initial);

// The OS network state; `connected` is stored before `known`.
struct OsNetState {
  std::atomic<bool> known{false};
  std::atomic<bool> connected{false};
};
OsNetState& osNetState();
// -1 while no report came, else 1 connected, 0 not.
int osNetValue();

// Starts the OS network watch on a thread of its own: every 2 s the desktop's
// network monitor is read (full connectivity counts as connected); the state
// is stored and `changed` runs on that thread on the first report and on
// every change. `changed` must not touch the browser (dispatch instead).
void startOSNet(std::function<void(bool connected)> changed,
                std::chrono::milliseconds interval = kOsNetInterval);

}  // namespace mv
