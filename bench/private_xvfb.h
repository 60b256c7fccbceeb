// For the benchmarks that drive the real window when run by hand, without a
// display: a private Xvfb (scripts/bench already gives them one).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace mvbench {

// Starts Xvfb on a free display and points DISPLAY at it when there is no
// display; its pid, or -1 when none was started.
inline pid_t StartXvfbIfNone() {
  if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) return -1;
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1440x900x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[32] = {0};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n <= 0) return pid;
  std::string display = ":" + std::string(buf, std::strlen(buf) - (buf[n - 1] == '\n'));
  setenv("DISPLAY", display.c_str(), 1);
  return pid;
}

// Ends what StartXvfbIfNone started.
inline void StopXvfb(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace mvbench
