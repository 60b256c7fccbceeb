// One running app per data folder: the claim, the hand-over of a later
// start's page, and a running instance that does not listen. Each claim opens
// its own lock file description, so two claims in one process meet exactly
// as two processes would.
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/support/browser_loop.h"

namespace mv {
namespace {

using namespace std::chrono_literals;

class Inbox {
 public:
  void put(std::string m) {
    std::lock_guard l(mu_);
    msgs_.push_back(std::move(m));
    cv_.notify_all();
  }
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 5s, [&] { return msgs_.size() >= n; });
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> msgs_;  // guarded by mu_
};

TEST(SingleInstance, LaterStartsHandTheirPageToTheRunningOne) {
  mvtest::TempDir dir;
  auto first = claimInstance(dir.path(), "");
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_NE(first->primary, nullptr);
  Inbox inbox;
  first->primary->listen([&](std::string m) { inbox.put(std::move(m)); });

  auto second = claimInstance(dir.path(), "https://localhost:8443/store?site=1");
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->primary, nullptr) << "two instances on one data folder";
  auto third = claimInstance(dir.path(), "");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->primary, nullptr);
  EXPECT_EQ(inbox.waitFor(2),
            (std::vector<std::string>{"https://localhost:8443/store?site=1", ""}));
}

TEST(SingleInstance, WaitsForARunningInstanceThatIsStillStarting) {
  mvtest::TempDir dir;
  auto first = claimInstance(dir.path(), "");
  ASSERT_TRUE(first.ok());
  Inbox inbox;
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    first->primary->listen([&](std::string m) { inbox.put(std::move(m)); });
  });
  auto second = claimInstance(dir.path(), "https://localhost:8443/x", 5s);
  late.join();
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->primary, nullptr);
  EXPECT_EQ(inbox.waitFor(1), (std::vector<std::string>{"https://localhost:8443/x"}));
}

TEST(SingleInstance, ARunningInstanceThatNeverAnswersIsAnError) {
  mvtest::TempDir dir;
  auto first = claimInstance(dir.path(), "");
  ASSERT_TRUE(first.ok());  // holds the claim, never listens
  auto second = claimInstance(dir.path(), "https://localhost:8443/x", 200ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), Code::kUnavailable);
  EXPECT_EQ(claimInstance(dir.path() + "/missing", "").status().code(), Code::kIO);
}

// Points XDG_RUNTIME_DIR at a folder for one test, and back afterwards.
class RuntimeDir {
 public:
  explicit RuntimeDir(const std::string& path) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDir() {
    if (old_)
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

// A data folder deeper than a socket address can name: the socket lives in
// the runtime folder instead, under a name of the folder's hash, so no
// abstract name (which any user could take) is needed.
TEST(SingleInstance, TheSocketLivesInTheRuntimeFolder) {
  mvtest::TempDir run, data;
  RuntimeDir env(run.path());
  std::string dir = data.path();
  while (dir.size() < 200) dir += "/deeper-folder";
  std::filesystem::create_directories(dir);
  const std::string sock = instanceSocketPath(dir);
  EXPECT_EQ(sock.rfind(run.path() + "/morvane-", 0), 0u) << sock;
  EXPECT_NE(sock, instanceSocketPath(data.path())) << "two data folders share one socket";
  EXPECT_EQ(sock, instanceSocketPath(dir + "/.")) << "the same folder spelt differently";

  auto first = claimInstance(dir, "");
  ASSERT_TRUE(first.ok());
  Inbox inbox;
  first->primary->listen([&](std::string m) { inbox.put(std::move(m)); });
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = claimInstance(dir, "https://localhost:8443/long");
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(inbox.waitFor(1), (std::vector<std::string>{"https://localhost:8443/long"}));

  // Without a runtime folder the socket stays beside the lock file.
  ::setenv("XDG_RUNTIME_DIR", (run.path() + "/missing").c_str(), 1);
  EXPECT_EQ(instanceSocketPath(data.path()), data.path() + "/instance.sock");
}

// Another user listening where the running app should: the later start must
// not hand it the page. Needs root, to be that other user.
TEST(SingleInstance, ALaterStartTalksOnlyToItsOwnUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  mvtest::TempDir run, data;
  ASSERT_EQ(::chmod(run.path().c_str(), 0777), 0);  // so that the other user can bind there
  RuntimeDir env(run.path());
  // The claim is held, as by a running app that has not listened yet.
  int lock = ::open((data.path() + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  const std::string sock = instanceSocketPath(data.path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  int ready[2], got[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(got), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other user: listens, takes one message, acknowledges it as the app
    // would, and reports how many bytes it was given.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0)
      ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[256];
    ssize_t n = c < 0 ? 0 : ::read(c, buf, sizeof buf);
    if (c >= 0) (void)!::write(c, "k", 1);
    char count = static_cast<char>(n > 0 ? n : 0);
    (void)!::write(got[1], &count, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(got[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user could not listen";

  auto second = claimInstance(data.path(), "https://localhost:8443/secret", 2s);
  ASSERT_FALSE(second.ok()) << "the page was handed to another user's socket";
  EXPECT_EQ(second.status().code(), Code::kUnavailable);
  EXPECT_NE(second.status().message().find("another user"), std::string::npos)
      << second.status().message();
  char count = -1;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ssize_t n = ::read(got[0], &count, 1);
  EXPECT_TRUE(n <= 0 || count == 0) << "the other user was sent " << int(count) << " bytes";
  ::close(ready[0]);
  ::close(got[0]);
  ::close(lock);
}

}  // namespace
}  // namespace mv
