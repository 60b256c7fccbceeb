/*
 * Starts Xvfb and openbox as child processes and takes screenshots of that display. The order is
 * fixed: Xvfb reports its display number through a pipe, openbox starts on that display, and its
 * startup command touches a file the constructor waits for. name_ is set last, so it is filled
 * only when every step worked, and grab() refuses without it. The destructor ends whatever was
 * started, also after a partial start.
 */
#include "app/support/private_display.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace mvtest {

namespace {

// Runs `argv` with DISPLAY=`display` (when given) and output to `log`; the
// child dies with this process even when it crashes.
int spawn(const std::vector<std::string>& argv, const std::string& display, const std::string& log,
          int keepFd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The setting outlives execvp, so it holds for the program that replaces this child.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  if (FILE* f = std::fopen(log.c_str(), "a")) {
    dup2(fileno(f), 1);
    dup2(fileno(f), 2);
  }
  // The log's descriptor goes too, as its copies at 1 and 2 are enough. `keepFd` spares the one a
  // program is told about by number.
  for (int fd = 3; fd < 1024; fd++)
    if (fd != keepFd) close(fd);
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  execvp(a[0], a.data());
  _exit(127);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds t) {
  auto end = std::chrono::steady_clock::now() + t;
  while (!done()) {
    // Asked once more, so a condition met during the last sleep still counts.
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void stop(int& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st;
  if (!waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(3))) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  pid = -1;
}

}  // namespace

PrivateDisplay::PrivateDisplay(int width, int height, const std::string& openboxConfig) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mvdisplay-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The pipe's write end is named on the command line and spared in spawn(): as descriptor 6 it
  // would be "-displayfd 6" and keepFd 6.
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                 "tcp", "-noreset"},
                "", dir_ + "/xvfb.log", fds[1]);
  // With this end closed, an Xvfb that dies early ends the read below with an empty number instead
  // of hanging it.
  close(fds[1]);
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return;
  std::string display = ":" + number;

  std::string ready = dir_ + "/wm-ready";
  std::vector<std::string> wm = {"openbox", "--sm-disable", "--startup", "touch " + ready};
  if (!openboxConfig.empty()) {
    std::ofstream(dir_ + "/rc.xml") << openboxConfig;
    wm.insert(wm.end(), {"--config-file", dir_ + "/rc.xml"});
  }
  // Its own settings folders: nothing of the user's session leaks in.
  std::vector<std::string> argv = {"env", "XDG_CONFIG_HOME=" + dir_, "XDG_CACHE_HOME=" + dir_};
  argv.insert(argv.end(), wm.begin(), wm.end());
  // env replaces itself with openbox, so wm_ is the window manager's own process.
  wm_ = spawn(argv, display, dir_ + "/openbox.log");
  if (!waitFor([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(15))) return;
  name_ = display;
}

PrivateDisplay::~PrivateDisplay() {
  // openbox goes first, while its X server is still there.
  stop(wm_);
  stop(xvfb_);
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool PrivateDisplay::grab(const std::string& path) const {
  if (name_.empty()) return false;
  int pid = spawn({"import", "-window", "root", path}, name_, dir_ + "/import.log");
  int st = 0;
  if (pid <= 0 || waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace mvtest
