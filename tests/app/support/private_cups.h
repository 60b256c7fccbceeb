// A CUPS scheduler of a test's own: cupsd started with its configuration and
// state in a temporary folder, listening on a Unix socket only, and a small
// TCP listener standing in for a network printer's port 9100. Stopped and
// removed at destruction.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvtest {

// A printer's raw port on 127.0.0.1: keeps every connection's bytes.
class PrinterPort {
 public:
  PrinterPort();  // port() is 0 when no socket could be made
  ~PrinterPort();
  PrinterPort(const PrinterPort&) = delete;
  PrinterPort& operator=(const PrinterPort&) = delete;

  int port() const { return port_; }
  std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
  // Waits until `n` connections have ended; their bytes, in order (fewer on
  // time-out).
  std::vector<std::string> waitFor(size_t n, int timeoutMs = 30000);
  // The connections ended so far.
  size_t count();

 private:
  void serve();
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> jobs_;  // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  std::thread thread_;
};

class PrivateCups {
 public:
  // Starts cupsd; ok() tells whether it answers. Sets CUPS_SERVER to its
  // socket (and CUPS_SERVERROOT, so no system client.conf or lpoptions
  // interferes) for this process.
  PrivateCups();
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // The cupsd executable, or "" when none is installed.
  static std::string findCupsd();

  bool ok() const { return ok_; }
  // Why it did not start (the log's tail).
  const std::string& failure() const { return failure_; }
  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }

  // lpadmin with `args` against this scheduler; its output on failure, ""
  // on success.
  std::string lpadmin(const std::vector<std::string>& args);
  // Stops cupsd (the socket then refuses). Idempotent.
  void stop();

 private:
  std::string dir_, socket_, failure_;
  int pid_ = -1;
  bool ok_ = false;
};

// Runs `argv` with the given environment additions; exit code and output.
int runProgram(const std::vector<std::string>& argv, std::string* output);

}  // namespace mvtest
