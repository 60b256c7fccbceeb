// The relay host without a display: a PageLink that records the scripts it
// is asked to run, a clock the tests move by hand, and real files for the
// saved account.
#include "app/relay_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

// Plays the page's side by storing scripts instead of running them. Requests dispatch from their
// own threads while the test reads, so the list is guarded by a mutex and handed out as a copy.
class RecordingLink : public PageLink {
 public:
  void dispatchEval(std::string script) override {
    std::lock_guard<std::mutex> l(mu_);
    scripts_.push_back(std::move(script));
    cv_.notify_all();
  }
  // Not locked: a test sets the flag before it makes its call, on the same thread.
  bool onUiThread() const override { return ui_; }
  void setUi(bool ui) { ui_ = ui; }

  // Waits (bounded, real time) until n scripts have been dispatched.
  bool awaitScripts(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // n is the total since the link was made, not the number of new scripts, which is why a test's
    // second request waits for 2. A false return means that ten real seconds passed.
    return cv_.wait_for(l, 10s, [&] { return scripts_.size() >= n; });
  }
  std::vector<std::string> scripts() {
    std::lock_guard<std::mutex> l(mu_);
    return scripts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
  bool ui_ = false;
};

// Time moves only when the test says so; waits poll it.
// The wall reading can be set apart from the steady one, as a time
// correction does.
class HandClock : public Clock {
 public:
  int64_t NowMs() override { return steady_.load() + wallStep_.load(); }
  int64_t SteadyMs() override { return steady_.load(); }
  // Ignores the deadline and returns after a millisecond or a signal, so the caller has to compare
  // the time again itself. That is how advance() takes effect without waking anyone.
  void WaitUntil(CondVar& cv, Mutex& mu, Deadline) override MV_REQUIRES(mu) { cv.WaitFor(mu, 1ms); }
  void advance(int64_t ms) { steady_ += ms; }
  void stepWall(int64_t ms) { wallStep_ += ms; }

 private:
  // Atomic, because the test moves the time while a request on another thread reads it.
  std::atomic<int64_t> steady_{1'700'000'000'000};
  std::atomic<int64_t> wallStep_{0};
};

class RelayHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs that happen side by side out of each other's files.
    dir = std::filesystem::temp_directory_path() /
          ("relay_host_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    // The offline folder is not created here, so saving an account has to make it.
    host = std::make_unique<jsHost>(link, (dir / "offline").string(), clock);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs the blocking call on its own thread, with the arguments copied so that they outlive this
  // function. The time-out counts on the hand clock and does not run out by itself. A future from
  // std::async waits in its destructor, so a test must answer, time out or close each request it
  // starts.
  std::future<Result<Answer>> callAsync(std::string method, std::string path, std::string body,
                                        std::map<std::string, std::string> headers = {},
                                        std::chrono::milliseconds timeout = 60s) {
    return std::async(std::launch::async,
                      [=, this] { return host->CallH(method, path, body, headers, timeout); });
  }

  std::string readFile(const std::string& name) {
    std::ifstream f(dir / "offline" / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  RecordingLink link;
  HandClock clock;
  std::filesystem::path dir;
  // Declared after link and clock, hence destroyed before them; it was constructed with both.
  std::unique_ptr<jsHost> host;
};

TEST_F(RelayHostTest, ConsecutiveIdsAndAnswersOutOfOrder) {
  auto first = callAsync("GET", "/api/me", "");
  // Waiting for the first script before starting the second request settles which of them is r1;
  // two threads started together could take the numbers either way.
  ASSERT_TRUE(link.awaitScripts(1));
  auto second = callAsync("POST", "/api/store/x/sync/push", "{\"ops\":[]}");
  ASSERT_TRUE(link.awaitScripts(2));
  auto s = link.scripts();
  // The leading test of window.__mvRelay makes the script do nothing on a page that has not
  // defined that function.
  EXPECT_EQ(s[0], R"(window.__mvRelay&&window.__mvRelay("r1","GET","/api/me","",{}))");
  EXPECT_EQ(
      s[1],
      R"(window.__mvRelay&&window.__mvRelay("r2","POST","/api/store/x/sync/push","{\"ops\":[]}",{}))");

  // Answered in reverse order, so a host that paired answers by arrival and not by id would swap
  // the two bodies.
  host->done("r2", 201, "second", "");
  host->done("r1", 200, "first", "");
  auto a1 = first.get(), a2 = second.get();
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(*a1, (Answer{200, "first"}));
  EXPECT_EQ(*a2, (Answer{201, "second"}));
  EXPECT_EQ(host->PendingForTesting(), 0u);

  // Numbering goes on; it is never reset.
  auto third = callAsync("GET", "/", "");
  ASSERT_TRUE(link.awaitScripts(3));
  EXPECT_NE(link.scripts()[2].find("(\"r3\","), std::string::npos);
  host->done("r3", 302, "", "");
  EXPECT_EQ(third.get()->status, 302);
}

// No headers still gives an empty object as the last argument, so the page function receives the
// same five arguments. Header names come out sorted because they travel in a std::map.
TEST_F(RelayHostTest, HeadersArgument) {
  auto plain = callAsync("GET", "/a", "", {});
  ASSERT_TRUE(link.awaitScripts(1));
  auto with = callAsync("PUT", "/b", "x", {{"Idempotency-Key", "k-1"}, {"X-Morvane-Seq", "7"}});
  ASSERT_TRUE(link.awaitScripts(2));
  auto s = link.scripts();
  EXPECT_TRUE(s[0].ends_with(",\"\",{})")) << s[0];
  EXPECT_TRUE(s[1].ends_with(R"(,"x",{"Idempotency-Key":"k-1","X-Morvane-Seq":"7"}))")) << s[1];
  host->done("r1", 200, "", "");
  host->done("r2", 200, "", "");
  (void)plain.get();
  (void)with.get();
}

TEST_F(RelayHostTest, TimeOutThenLateAnswer) {
  auto call = callAsync("GET", "/slow", "", {}, 15000ms);
  ASSERT_TRUE(link.awaitScripts(1));
  clock.advance(14999);
  // Fifty real milliseconds let the polling thread look at the clock many times, so giving up at
  // 14999 would show here.
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout) << "gave up before its time-out";
  // The limit itself already counts as expired: 15000 ms have now passed.
  clock.advance(1);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kUnavailable);
  EXPECT_EQ(r.status().message(), kNoAnswer);
  EXPECT_EQ(host->PendingForTesting(), 0u);

  // The page answers after all: nothing waits for it, nothing breaks, and the
  // next request is not handed that stale answer.
  host->done("r1", 200, "late", "");
  // The request that timed out has used up r1, so this one becomes r2 and the late answer cannot
  // match it.
  auto next = callAsync("GET", "/next", "");
  ASSERT_TRUE(link.awaitScripts(2));
  host->done("r2", 200, "fresh", "");
  EXPECT_EQ(next.get()->body, "fresh");
}

// The error text alone decides between answer and failure. Status 0 with no text is an answer, and
// so is status 500; the status is passed on as it came.
TEST_F(RelayHostTest, ErrorText) {
  struct Case {
    int status;
    std::string err;
    bool ok;
  } cases[] = {{0, "", true}, {0, "Load failed", false}, {500, "", true}};
  // Counts scripts and ids together: the host lives through the whole loop, so the third case
  // waits for three scripts and answers r3.
  int n = 0;
  for (const Case& c : cases) {
    auto call = callAsync("GET", "/e", "");
    ASSERT_TRUE(link.awaitScripts(++n));
    host->done("r" + std::to_string(n), c.status, "", c.err);
    auto r = call.get();
    EXPECT_EQ(r.ok(), c.ok) << "error text '" << c.err << "'";
    if (r.ok()) {
      EXPECT_EQ(r->status, c.status);
    } else {
      EXPECT_EQ(r.status().message(), c.err);
    }
  }
}

TEST_F(RelayHostTest, CloseAnswersWaitingAndLaterRequests) {
  auto waiting = callAsync("GET", "/w", "");
  ASSERT_TRUE(link.awaitScripts(1));
  host->close();
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kClosed);
  // Made on the test's own thread, where nothing could answer it; a closed host must return at
  // once instead of waiting.
  EXPECT_EQ(host->Call("GET", "/later", "", 60s).status().code(), Code::kClosed);
  EXPECT_EQ(link.scripts().size(), 1u) << "nothing is sent once closed";
  EXPECT_EQ(host->PendingForTesting(), 0u);
}

TEST_F(RelayHostTest, UnknownIdIgnored) {
  host->done("r99", 200, "x", "");
  host->done("", 200, "x", "");
  EXPECT_EQ(host->PendingForTesting(), 0u);
}

// A push waits here holding the push lock: a wall clock set back while the
// page is silent must not stretch the wait by the step.
TEST_F(RelayHostTest, WallClockStepBackDoesNotStretchTheTimeOut) {
  auto call = callAsync("POST", "/api/store/x/sync/push", "{}", {}, 25000ms);
  ASSERT_TRUE(link.awaitScripts(1));
  // One hour back. A deadline taken from the wall reading would still be an hour away after the 25
  // seconds below.
  clock.stepWall(-3'600'000);
  clock.advance(25000);
  if (call.wait_for(10s) != std::future_status::ready) {
    host->close();  // lets the call end, so the test can report
    FAIL() << "the step back stretched the wait";
  }
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), kNoAnswer);
  EXPECT_EQ(host->PendingForTesting(), 0u);
}

#ifdef NDEBUG
// With NDEBUG a call on the UI thread comes back as an error, before a script is sent or a request
// is left pending.
TEST_F(RelayHostTest, RefusedOnUiThread) {
  link.setUi(true);
  auto r = host->Call("GET", "/api/me", "", 60s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kInternal);
  EXPECT_TRUE(link.scripts().empty());
  EXPECT_EQ(host->PendingForTesting(), 0u);
}
#else
// Without NDEBUG the same call ends the process. The death test runs it in a child process and
// looks for "UI thread" in its error output.
TEST_F(RelayHostTest, AbortsOnUiThread) {
  link.setUi(true);
  EXPECT_DEATH((void)host->Call("GET", "/api/me", "", 60s), "UI thread");
}
#endif

// A good report holds for 90 seconds, the end not included. reportNet tells whether usability
// changed, not whether the reported value did, so repeating true after a long silence counts as a
// change.
TEST_F(RelayHostTest, UsableFollowsReportsFor90Seconds) {
  EXPECT_FALSE(host->Usable()) << "before any report";
  EXPECT_TRUE(host->reportNet(true)) << "first usable report is a change";
  EXPECT_TRUE(host->Usable());
  clock.advance(4000);
  // Still renews the age: the check 89999 ms later passes although the first report is by then
  // 93999 ms old.
  EXPECT_FALSE(host->reportNet(true)) << "a steady report is no change";
  clock.advance(89999);
  EXPECT_TRUE(host->Usable()) << "just under 90 s";
  clock.advance(1);
  EXPECT_FALSE(host->Usable()) << "at 90 s";
  EXPECT_TRUE(host->reportNet(true)) << "a report after the silence is a change";

  // Neither a step back nor a step forward of the wall clock changes a
  // report's age.
  clock.stepWall(-3'600'000);
  EXPECT_TRUE(host->Usable());
  clock.advance(90000);
  EXPECT_FALSE(host->Usable()) << "a step back kept a silent page usable";
  EXPECT_TRUE(host->reportNet(true));
  clock.stepWall(3'600'000);
  EXPECT_TRUE(host->Usable()) << "a step forward made a fresh report stale";
  // A bad report takes effect at once, however fresh the good one before it was.
  EXPECT_TRUE(host->reportNet(false));
  EXPECT_FALSE(host->Usable());
  EXPECT_FALSE(host->reportNet(false));
}

// setAccount returns whether the mobile number changed. The file is written in either case, as the
// new name under the same number shows, and emptying the account counts as a change too.
TEST_F(RelayHostTest, AccountSavedThroughTemporaryFile) {
  EXPECT_EQ(host->Mobile(), "");
  EXPECT_TRUE(host->setAccount("09120000000", "Sara"));
  EXPECT_EQ(readFile("account.json"), R"({"mobile":"09120000000","name":"Sara"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "offline" / "account.json.tmp"));
  EXPECT_EQ(std::filesystem::status(dir / "offline" / "account.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0600));

  EXPECT_FALSE(host->setAccount("09120000000", "Sara K")) << "same mobile, new name";
  EXPECT_EQ(readFile("account.json"), R"({"mobile":"09120000000","name":"Sara K"})");
  EXPECT_TRUE(host->setAccount("09350000000", "Omid"));
  EXPECT_TRUE(host->setAccount("", ""));
}

TEST_F(RelayHostTest, LoadAccount) {
  // An ofstream does not create folders, so the folder has to be there before a case writes its
  // file.
  std::filesystem::create_directories(dir / "offline");
  struct Case {
    const char* file;  // nullptr: no file
    const char* mobile;
    const char* name;
  } cases[] = {
      {R"({"mobile":"0912","name":"Sara"})", "0912", "Sara"},
      {nullptr, "", ""},
      {"not json", "", ""},
      {R"({"mobile":912})", "", ""},
      {R"({"name":"only"})", "", "only"},
  };
  for (const Case& c : cases) {
    // Starts with an account in memory, so a load that finds no usable file must clear the old
    // values and not just leave them. Fields are judged one by one: a number as mobile gives an
    // empty text, and a name without a mobile is kept.
    jsHost fresh(link, (dir / "offline").string(), clock);
    (void)fresh.setAccount("stale", "stale");
    if (c.file)
      std::ofstream(dir / "offline" / "account.json") << c.file;
    else
      std::filesystem::remove(dir / "offline" / "account.json");
    fresh.loadAccount();
    EXPECT_EQ(fresh.Mobile(), c.mobile) << (c.file ? c.file : "(none)");
    EXPECT_EQ(fresh.Name(), c.name) << (c.file ? c.file : "(none)");
  }
}

TEST(ReplaceFileDurably, TheWholeNewFileOrTheOldOne) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("replace_file_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto read = [](const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // With no umask in force, the 0600 and 0700 checked below must come from the modes the function
  // itself asks for.
  mode_t old = ::umask(0);
  Status s = replaceFileDurably((dir / "sub").string(), "f.txt", "a longer first text");
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(fs::status(dir / "sub" / "f.txt").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir / "sub").permissions() & fs::perms::all, fs::perms(0700));
  // Shorter than the first text, so writing over the old file without cutting it would leave a
  // visible tail.
  ASSERT_TRUE(replaceFileDurably((dir / "sub").string(), "f.txt", "short").ok());
  EXPECT_EQ(read(dir / "sub" / "f.txt"), "short");
  EXPECT_FALSE(fs::exists(dir / "sub" / "f.txt.tmp"));

  // The temporary file cannot be made: an error, and the old file stays.
  fs::create_directories(dir / "sub" / "f.txt.tmp");
  // A folder under the temporary name stops the write even for a user whom file permissions do not
  // stop.
  s = replaceFileDurably((dir / "sub").string(), "f.txt", "lost");
  EXPECT_EQ(s.code(), Code::kIO);
  EXPECT_FALSE(s.message().empty());
  EXPECT_EQ(read(dir / "sub" / "f.txt"), "short");
  // A folder that is a file.
  EXPECT_EQ(replaceFileDurably((dir / "sub" / "f.txt").string(), "g", "x").code(), Code::kIO);
  EXPECT_EQ(read(dir / "sub" / "f.txt"), "short");
  fs::remove_all(dir);
}

// A literal must survive two readers: parsed as JSON it gives back the same text, and inside a
// script element it must not contain a "<" that could begin a closing tag.
TEST(JsqTest, StringLiterals) {
  const std::string cases[] = {
      "", "a\"b\\c", "line\nbreak\t'", "</script>", "\xe2\x80\xa8 \xe2\x80\xa9", "سلام"};
  for (const std::string& in : cases) {
    std::string q = jsq(in);
    auto back = ParseAny(q);
    ASSERT_TRUE(back && back->is_string()) << q;
    EXPECT_EQ(std::string(back->as_string()), in);
    // Safe inside a script element and as a script literal.
    EXPECT_EQ(q.find('<'), std::string::npos) << q;
    // U+2028 in its UTF-8 form. Older JavaScript treats it as a line end, which would break off a
    // string literal.
    EXPECT_EQ(q.find("\xe2\x80\xa8"), std::string::npos) << q;
    EXPECT_EQ(q.find('\n'), std::string::npos) << q;
  }
  EXPECT_EQ(jsq("a\"b"), R"("a\"b")");
}

}  // namespace
}  // namespace mv
