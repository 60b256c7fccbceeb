/*
 * Runs a real cupsd out of a fresh folder under /tmp and plays the printer behind it. PrivateCups
 * writes two configuration files, forks the scheduler, tries its Unix socket until a connection
 * succeeds, and then points this process's CUPS variables at it. PrinterPort takes TCP connections
 * one at a time on its own thread and passes their bytes to the test through jobs_, under mu_ and
 * cv_. Commands such as lpadmin go through runProgram.
 */
#include "app/support/private_cups.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mvtest {

namespace fs = std::filesystem;

PrinterPort::PrinterPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. On failure port_ stays 0 and no thread runs.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PrinterPort::~PrinterPort() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  // Joined before fd_ is closed, because serve() polls and accepts on it until it returns.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void PrinterPort::serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit is what lets an idle thread notice stop_.
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One connection is one job, read to its end as a printer would.
    std::string bytes;
    char buf[65536];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      // A sender that holds its connection open in silence would block read() for good; waking
      // every 100 ms lets the destructor end the job.
      if (poll(&q, 1, 100) == 0) {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) break;
        continue;
      }
      ssize_t n = read(c, buf, sizeof buf);
      // End of stream and a read error both end the job, and what came so far is kept. A
      // connection that sent nothing still counts, as an empty string.
      if (n <= 0) break;
      bytes.append(buf, size_t(n));
    }
    close(c);
    std::lock_guard<std::mutex> l(mu_);
    jobs_.push_back(std::move(bytes));
    cv_.notify_all();
  }
}

std::vector<std::string> PrinterPort::waitFor(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> l(mu_);
  // Jobs already here satisfy this at once. `n` counts from construction, not from this call:
  // after two jobs, waiting for the next one means waitFor(3), which returns all three.
  cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return jobs_.size() >= n; });
  return jobs_;
}

size_t PrinterPort::count() {
  std::lock_guard<std::mutex> l(mu_);
  return jobs_.size();
}

int runProgram(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The copies at 1 and 2 lack the close-on-exec flag, so they alone survive execvp.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent holds a write end, the read loop below would never see the end of the output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // Reaped only after the pipe is drained: a child with more output than the pipe holds would
  // block in write and never exit.
  waitpid(pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PrivateCups::findCupsd() {
  for (const char* p : {"/usr/sbin/cupsd", "/usr/local/sbin/cupsd"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

PrivateCups::PrivateCups() {
  const std::string cupsd = findCupsd();
  if (cupsd.empty()) {
    failure_ = "cupsd is not installed";
    return;
  }
  char tmpl[] = "/tmp/mvcups-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  socket_ = dir_ + "/cups.sock";
  // As root cupsd runs filters and backends as lp, which must reach the
  // spool files and write its temporary folder; as a user it runs them as
  // that user.
  const bool root = geteuid() == 0;
  std::string user = "lp", grp = "lp", sysGroup = "root";
  if (!root) {
    passwd* pw = getpwuid(geteuid());
    struct group* gr = getgrgid(getegid());
    // A user id without a passwd entry is written as its number; the group likewise.
    user = pw ? pw->pw_name : std::to_string(geteuid());
    grp = gr ? gr->gr_name : std::to_string(getegid());
    sysGroup = grp;
  }
  // mkdtemp makes the folder 0700, which would keep lp from reaching anything inside.
  chmod(dir_.c_str(), 0755);
  for (const char* sub : {"spool", "cache", "state", "tmp", "log", "ppd"})
    fs::create_directories(dir_ + "/" + sub);
  if (root) {
    passwd* lp = getpwnam("lp");
    if (lp) {
      if (chown((dir_ + "/tmp").c_str(), lp->pw_uid, lp->pw_gid) != 0) failure_ = "chown tmp";
    }
  }
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before cupsd is forked.
  std::ofstream(dir_ + "/cupsd.conf") << "Listen " << socket_ << "\n"
                                      << "Browsing Off\nWebInterface No\nLogLevel debug\n"
                                      << "DefaultAuthType None\nMaxJobs 0\n"
                                      << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                      << "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                      << "  </Limit>\n</Policy>\n";
  std::ofstream(dir_ + "/cups-files.conf")
      << "ServerRoot " << dir_ << "\nRequestRoot " << dir_ << "/spool\nCacheDir " << dir_
      << "/cache\nStateDir " << dir_ << "/state\nTempDir " << dir_ << "/tmp\nErrorLog " << dir_
      << "/log/error_log\nAccessLog " << dir_ << "/log/access_log\nPageLog " << dir_
      << "/log/page_log\nPrintcap " << dir_ << "/printcap\nUser " << user << "\nGroup " << grp
      << "\nSystemGroup " << sysGroup << "\n";

  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // -f keeps cupsd in the foreground, so pid_ is the scheduler itself and can be signalled and
    // waited for.
    execl(cupsd.c_str(), cupsd.c_str(), "-f", "-c", (dir_ + "/cupsd.conf").c_str(), "-s",
          (dir_ + "/cups-files.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Up when the socket accepts a connection.
  for (int i = 0; i < 500 && !ok_; ++i) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
    ok_ = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (!ok_) {
      int status;
      // A cupsd that exits early ends the wait at once. It is reaped here, so pid_ is cleared to
      // keep stop() from signalling a number the system may reuse.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      // 500 tries with 10 ms between them give cupsd about 5 s.
      usleep(10000);
    }
  }
  if (!ok_) {
    std::ifstream log(dir_ + "/log/error_log");
    std::stringstream s;
    s << log.rdbuf();
    std::string t = s.str();
    failure_ = "cupsd did not start: " + (t.size() > 2000 ? t.substr(t.size() - 2000) : t);
    return;
  }
  // Set only once the socket answers, so a failed start leaves the environment as it was.
  setenv("CUPS_SERVER", socket_.c_str(), 1);
  setenv("CUPS_SERVERROOT", dir_.c_str(), 1);
}

std::string PrivateCups::lpadmin(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"lpadmin", "-h", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = runProgram(argv, &out);
  return rc == 0 ? "" : "lpadmin failed (" + std::to_string(rc) + "): " + out;
}

void PrivateCups::stop() {
  // Besides making a second call harmless, this keeps -1 away from kill(), which would signal
  // every process it may.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

PrivateCups::~PrivateCups() {
  // cupsd must be gone first, as it writes its logs and spool in this folder.
  stop();
  if (!dir_.empty()) fs::remove_all(dir_);
}

}  // namespace mvtest
