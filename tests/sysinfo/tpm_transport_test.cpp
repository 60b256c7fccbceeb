// The TPM transport over a socket: a scripted TPM on a socket pair for the
// ways an answer can go wrong, and swtpm, a TPM emulator we did not write,
// for the command and parser against a real TPM 2.0.
#include "sysinfo/tpm_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sysinfo/machine_description.h"
#include "sysinfo/support/fake_tpm.h"
#include "sysinfo/support/temp_tree.h"
#include "sysinfo/tpm.h"

// Declared here because the standard headers need not do so; it hands the test's own environment
// to swtpm.
extern char** environ;

namespace mv::sysinfo {
namespace {

using namespace std::chrono_literals;
using testing::CapResponse;
using testing::FakeTpm;
using testing::TempTree;

// A deadline is a point on the steady clock, so it starts to run when the argument is evaluated
// and wall clock changes don't move it.
Deadline In(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// Two pairs make 19 + 16 = 35 bytes, and the size field says 35 too.
const std::string kAnswer = CapResponse(0, {{0x105, 0x49465800}, {0x10B, 0x00070055}});

TEST(TpmTransport, WholeAnswerInOneWrite) {
  FakeTpm tpm(kAnswer);
  auto t = tpm.transport();
  auto r = t->Transact(GetCapCmd(), In(5s));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, kAnswer);
  EXPECT_EQ(tpm.received(), GetCapCmd());
}

// The 35 bytes arrive as seven writes of 5, and the fake keeps its end open afterwards. No end of
// stream marks the last piece, so the declared size has to.
TEST(TpmTransport, AnswerInPiecesIsReadUpToItsDeclaredSize) {
  FakeTpm tpm(kAnswer, FakeTpm::Mode::kSplit);
  auto r = tpm.transport()->Transact(GetCapCmd(), In(5s));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, kAnswer);
}

// The fake goes on reading and holds the socket open, so neither data nor a close can end the wait
// before the 100 ms are over.
TEST(TpmTransport, SilentTpmEndsAtTheDeadline) {
  FakeTpm tpm("", FakeTpm::Mode::kSilent);
  auto t = tpm.transport();
  auto r = t->Transact(GetCapCmd(), In(100ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "TPM did not answer in time");
  EXPECT_EQ(tpm.received(), GetCapCmd());
}

TEST(TpmTransport, BadAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: the bytes come back as they are
  };
  // 19 + 8 * 70 = 579 bytes, over the limit of 512.
  std::string huge = CapResponse(0, std::vector<std::pair<uint32_t, uint32_t>>(70, {0x105, 0}));
  std::string wrongSize = kAnswer;
  // The size field is bytes 2 to 5, high byte first. Its value of 35 sits wholly in byte 5, so
  // changing that one byte is enough.
  wrongSize[5] = 4;  // declares 4 bytes, less than a header
  const Case cases[] = {
      {"closed without a byte", "", "TPM closed without answering"},
      {"longer than 512 bytes", huge, "TPM response size " + std::to_string(huge.size())},
      {"size below a header", wrongSize, "TPM response size 4"},
      // Fewer bytes than declared, then the end: the parser judges them.
      {"cut short", kAnswer.substr(0, 12), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional lets the closer thread destroy the fake while this thread is inside Transact.
    // The transport is taken first, so its descriptor outlives the fake.
    std::optional<FakeTpm> tpm(std::in_place, c.answer);
    auto t = tpm->transport();
    // The fake closes its end once it has answered.
    std::thread closer([&] {
      while (tpm->received().size() < 22) std::this_thread::sleep_for(1ms);
      // Leaves the fake time to send its answer after the command has arrived, since its
      // destructor shuts the socket down.
      std::this_thread::sleep_for(20ms);
      tpm.reset();
    });
    auto r = t->Transact(GetCapCmd(), In(5s));
    // Joined before any ASSERT, which may return early: destroying a thread that is still joinable
    // ends the process.
    closer.join();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, c.answer);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
}

// Writing to a socket whose peer is closed raises SIGPIPE by default, which would kill the whole
// test program. The expected text is that of EPIPE instead.
TEST(TpmTransport, PeerGoneBeforeTheCommandIsAnErrorNotASignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  auto r = TpmOverFd(sv[0])->Transact(GetCapCmd(), In(1s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "TPM write: Broken pipe");
}

TEST(TpmTransport, DeviceThatDoesNotExistIsNotFound) {
  TempTree tree;
  auto t = OpenTpmDevice(tree.path() + "/tpmrm0");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().code(), Code::kNotFound);
  EXPECT_EQ(t.status().message(), tree.path() + "/tpmrm0: No such file or directory");
}

// ----- swtpm ---------------------------------------------------------------

std::string findSwtpm() {
  const char* path = std::getenv("PATH");
  // Folders are tried in PATH order and the first executable match wins. An unset PATH falls back
  // to two usual places.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string f = d + "/swtpm";
    if (::access(f.c_str(), X_OK) == 0) return f;
  }
  return "";
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  // The port in `a` is still 0, so the kernel picks a free one and getsockname reads it back. On
  // failure the result stays -1.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Returns a connected descriptor that the caller must close or hand on, or -1.
int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  ::close(s);
  return -1;
}

// swtpm in socket mode with its state in a private folder, started on free
// ports and stopped at the end.
class Swtpm {
 public:
  explicit Swtpm(const std::string& exe) {
    // Another program may take a port between our look and swtpm's bind:
    // then swtpm ends at once and we try other ports.
    for (int attempt = 0; attempt < 5 && port_ < 0; ++attempt) start(exe);
  }
  ~Swtpm() { stop(); }
  int port() const { return port_; }
  std::string log() const {
    std::ifstream in(state_.path() + "/swtpm.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Makes one attempt. port_ is set only once swtpm accepts a connection; every other way out
  // leaves it at -1, which makes the constructor try again.
  void start(const std::string& exe) {
    int server = freePort(), ctrl = freePort();
    std::vector<std::string> args = {
        exe,
        "socket",
        "--tpm2",
        "--server",
        "type=tcp,port=" + std::to_string(server),
        "--ctrl",
        "type=tcp,port=" + std::to_string(ctrl),
        "--tpmstate",
        "dir=" + state_.path(),
        "--flags",
        "not-need-init,startup-clear",
    };
    // argv points into the strings of `args`, so `args` must stay unchanged until the spawn. The
    // null pointer ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logPath = state_.path() + "/swtpm.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output is opened first, then standard error is made a copy of it, so both reach the
    // log. Appending keeps the output of earlier attempts.
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (int fd = connectTo(server); fd >= 0) {
        ::close(fd);
        port_ = server;
        return;
      }
      int st = 0;
      // WNOHANG returns 0 while swtpm still runs. A match means it has ended and been reaped, so
      // its pid is forgotten and never signalled later.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    stop();
  }
  void stop() {
    // kill with 0 or -1 would signal a whole group of processes, not one. The check also makes a
    // second stop() harmless.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Members are destroyed after the destructor's body, so swtpm has ended before its state folder
  // is removed.
  TempTree state_;
  pid_t pid_ = -1;
  int port_ = -1;
};

class SwtpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string exe = findSwtpm();
    // Skipping returns from SetUp and the test body does not run, so `swtpm` is never used while
    // null.
    if (exe.empty()) GTEST_SKIP() << "swtpm is not installed (scripts/setup installs swtpm)";
    swtpm = std::make_unique<Swtpm>(exe);
    ASSERT_GT(swtpm->port(), 0) << "swtpm did not start: " << swtpm->log();
  }
  std::unique_ptr<Swtpm> swtpm;
};

TEST_F(SwtpmTest, GetCapabilityNamesTheEmulator) {
  int fd = connectTo(swtpm->port());
  ASSERT_GE(fd, 0);
  auto r = TpmOverFd(fd)->Transact(GetCapCmd(), In(10s));
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto id = ParseGetCap(*r);
  ASSERT_TRUE(id.ok()) << id.status().message();
  EXPECT_EQ(id->manufacturer, "IBM");
  // Firmware words 0x20191023 and 0x00163636.
  EXPECT_EQ(id->firmware, "8217.4131.22.13878");
}

TEST_F(SwtpmTest, TpmInfoThroughTheEmulator) {
  TempTree sys;
  sys.write("class/tpm/tpm0/tpm_version_major", "2\n");
  MachineSources src;
  src.sysRoot = sys.path();
  src.tpmDevices = {"/dev/tpmrm0"};
  // Ignores the device path and connects to the emulator, so manufacturer and firmware come from
  // swtpm while the major version comes from the fake sysfs file.
  src.openTpm = [&](const std::string&) -> Result<std::unique_ptr<TpmTransport>> {
    int fd = connectTo(swtpm->port());
    if (fd < 0) return Error(Code::kUnavailable, "no swtpm");
    return TpmOverFd(fd);
  };
  EXPECT_EQ(Text(tpmInfo(src)),
            R"({"firmware":"8217.4131.22.13878","interface":0,"manufacturer":"IBM",)"
            R"("present":true,"revision":0,"version":"2.0"})");
}

}  // namespace
}  // namespace mv::sysinfo
