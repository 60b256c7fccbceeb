// mvSelfUpdate and mvRestart in the real web view, downloading from the demo
// shop over its real TLS. The executable they replace is a file in a
// temporary folder, never the test program.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/binding.h"
#include "app/self_update.h"
#include "app/start_page.h"
#include "app/support/app_files.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "app/support/untrusted_shop.h"

namespace mv {
namespace {

using namespace mvtest;
namespace fs = std::filesystem;

// Replaces the whole file. The temporary stream closes at the end of the statement, so the data
// can be read back or executed right after the call.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// An executable of this platform as far as the checks look: the magic, the
// size, the version text.
std::string build(const std::string& version, size_t size = kUpdateMinBytes + 4096,
                  std::string head = std::string(executableMagic())) {
  std::string s = head + "\2\1\1";
  // Zeros fill the gap so that the version text ends exactly at `size`: for "1.0.30" the padding
  // stops 6 bytes short. `size` must have room for the head and the version, or resize would cut
  // the head.
  s.resize(size - version.size(), '\0');
  return s + version;
}

// Each test gets its own shop, data folder and browser. Binding the functions is left to start(),
// so a test can first change `exe`, write leftovers or choose the delay and origin.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shop.ok());
    setDataFolder(dir.path());
    BrowserOptions o;
    o.title = "Store";
    o.service_origin = shop.origin();
    auto b = CreateBrowser(o);
    ASSERT_TRUE(b.ok()) << b.status().message();
    browser = std::move(*b);
    exe = dir.path() + "/morvane";
    // Plain text is enough here, since the tests compare it to see whether the file was replaced.
    // The restart test writes a runnable script instead.
    writeFile(exe, "the running build");
  }
  void TearDown() override {
    // The browser is null when SetUp failed before creating it, and TearDown still runs then. The
    // loop is pumped afterwards while the fixture's members are still alive.
    if (browser) browser->destroy();
    pumpFor(std::chrono::milliseconds(20));
  }

  // Binds the functions for `exe` and opens a panel document that records
  // every callback.
  void start(std::string key = "", std::chrono::milliseconds leftovers = std::chrono::hours(1),
             const std::string& origin = "") {
    // The default leftover delay of an hour keeps the clean-up from removing the .old file that a
    // test wants to inspect. quit merely counts, so a restart does not end the test program.
    UpdateOptions o;
    o.exe = exe;
    o.startOrigin = origin.empty() ? shop.origin() : origin;
    o.publicKey = std::move(key);
    o.leftoverDelay = leftovers;
    o.quit = [this] { quits++; };
    setupSelfUpdateWith(*browser, o);
    // The page is opened after the functions are bound. It stores each callback as [state,
    // version] in window.__upd, so the list grows over the whole test and keeps repeats.
    ASSERT_TRUE(showBody(*browser,
                         "<script>window.__upd=[];window.mvUpdateReady=function(s,v){"
                         "__upd.push([s,v])}</script>",
                         shop.origin() + "/store"));
  }
  std::string ask(const std::string& version) {
    // The argument is pasted into the script as an expression. A string therefore needs its own
    // quotes, as in "'1.0.30'", and null or an array can be passed too. The reply is separate from
    // the outcome, which arrives later as a callback.
    return awaitJs(*browser, "mvSelfUpdate(" + version + ")");
  }
  std::string callbacks() {
    auto r = evalWait(*browser, "window.__upd");
    // An evaluation error is returned as text, so it appears in the failure message of the
    // comparison.
    return r.ok() ? *r : r.status().message();
  }
  bool callbacksBecome(const std::string& want) {
    // Compares the complete list, so an extra callback or a different order also fails, after the
    // 30 s limit.
    return pumpUntil([&] { return callbacks() == want; }, 30s);
  }
  // Downloads of the update file itself (not of its signature).
  int downloads() { return downloadsFrom(shop); }
  int downloadsFrom(DemoShop& from) {
    auto rec = from.record();
    const Arr* list = rec ? jArr(*rec, "downloads") : nullptr;
    int n = 0;
    // The question mark right after the name keeps out requests for the signature, whose path goes
    // on with ".sig" there.
    const std::string prefix = "/static/apps/" + updateFileName() + "?";
    for (const Val& d : list ? *list : Arr{})
      if (d.is_object() && jStr(d.as_object(), "path").starts_with(prefix)) n++;
    return n;
  }
  // A missing .new shows that nothing of the download stayed behind, and a missing .old that the
  // running build was not moved aside.
  void expectUntouched(const std::string& why) {
    EXPECT_EQ(readFile(exe), "the running build") << why;
    EXPECT_FALSE(fs::exists(exe + ".new")) << why;
    EXPECT_FALSE(fs::exists(exe + ".old")) << why;
  }

  DemoShop shop;
  TempDir dir;
  // Declared after the shop and the folder and thus destroyed before them, since members go in
  // reverse order.
  std::unique_ptr<Browser> browser;
  std::string exe;
  std::atomic<int> quits{0};
};

TEST_F(SelfUpdateTest, NewerVersionIsDownloadedCheckedAndSwappedIn) {
  const std::string file = build("1.0.30");
  ASSERT_TRUE(shop.setUpdateFile(updateFileName(), file));
  start();
  EXPECT_EQ(ask("'1.0.30'"), "ok:");
  ASSERT_TRUE(callbacksBecome(R"([["ready","1.0.30"]])")) << callbacks();
  EXPECT_TRUE(readFile(exe) == file);
  // The replaced build is kept beside the new one instead of being deleted.
  // LeftoversOfASwapGoAfterTheDelay covers its removal.
  EXPECT_EQ(readFile(exe + ".old"), "the running build");
  EXPECT_FALSE(fs::exists(exe + ".new"));
  struct stat st;
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask drops the file type bits. The fixture wrote the old file without making it
  // executable, so 0755 has to come from the update itself.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto rec = shop.record();
  ASSERT_TRUE(rec);
  const Arr* list = jArr(*rec, "downloads");
  ASSERT_TRUE(list && list->size() == 1);
  std::string path(jStr((*list)[0].as_object(), "path"));
  EXPECT_TRUE(path.starts_with("/static/apps/" + updateFileName() + "?v=1.0.30&t=")) << path;
  // The + 3 skips "&t=" itself. The number is compared with the current time in seconds, with a
  // minute's tolerance.
  long t = std::stol(path.substr(path.find("&t=") + 3));
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(std::time(nullptr)), 60.0);

  // Ready until the next start: no version starts another download.
  EXPECT_EQ(ask("'1.0.31'"), "ok:");
  EXPECT_EQ(ask("'1.0.30'"), "ok:");
  // A second download could only show itself later, so the loop runs for a while before the
  // unchanged list and count are checked.
  pumpFor(1500ms);
  EXPECT_EQ(callbacks(), R"([["ready","1.0.30"]])");
  EXPECT_EQ(downloads(), 1);
}

TEST_F(SelfUpdateTest, NotFoundFailsAndALaterCallTriesAgain) {
  start();
  EXPECT_EQ(ask("'1.0.30'"), "ok:");
  // With no file set, the shop answers 404. The failure must also end the attempt, or the call
  // further down would be ignored like one made after "ready".
  ASSERT_TRUE(callbacksBecome(R"([["fail","1.0.30"]])")) << callbacks();
  expectUntouched("after 404");
  EXPECT_NE(readFile(dir.path() + "/diag.txt").find("update 1.0.30: http 404"), std::string::npos);

  ASSERT_TRUE(shop.setUpdateFile(updateFileName(), build("1.0.30")));
  EXPECT_EQ(ask("'1.0.30'"), "ok:");
  EXPECT_TRUE(callbacksBecome(R"([["fail","1.0.30"],["ready","1.0.30"]])")) << callbacks();
}

TEST_F(SelfUpdateTest, BadFilesFailAndLeaveTheExecutable) {
  struct Case {
    const char* what;
    // Each file departs from a good one in one respect: its head, its size, or its version text,
    // which says 1.0.31 while 1.0.30 is asked for.
    std::string data;
  } cases[] = {
      {"an HTML page", build("1.0.30", kUpdateMinBytes + 10, "<!doctype html><title>x</title>")},
      {"under 1 MiB", build("1.0.30", kUpdateMinBytes - 1)},
      {"without the version text", build("1.0.31")},
      {"a Windows executable", build("1.0.30", kUpdateMinBytes + 10, "MZ")},
  };
  start();
  // The expected list grows with the cases because the page is opened once. After two cases it
  // reads [["fail","1.0.30"],["fail","1.0.30"]], with the closing bracket added at the comparison.
  std::string want = "[";
  for (const Case& c : cases) {
    ASSERT_TRUE(shop.setUpdateFile(updateFileName(), c.data)) << c.what;
    EXPECT_EQ(ask("'1.0.30'"), "ok:") << c.what;
    want += std::string(want.size() > 1 ? "," : "") + R"(["fail","1.0.30"])";
    ASSERT_TRUE(callbacksBecome(want + "]")) << c.what << ": " << callbacks();
    expectUntouched(c.what);
  }
  EXPECT_NE(readFile(dir.path() + "/diag.txt").find("update 1.0.30: bad file"), std::string::npos);
}

TEST_F(SelfUpdateTest, TwoQuickCallsMakeOneDownload) {
  ASSERT_TRUE(shop.setUpdateFile(updateFileName(), build("1.0.30")));
  start();
  // Both calls are made in one script before either promise settles. Both resolve, yet they have
  // to share one download and one callback.
  EXPECT_EQ(awaitJs(*browser, "Promise.all([mvSelfUpdate('1.0.30'), mvSelfUpdate('1.0.30')])"),
            "ok:[null,null]");
  ASSERT_TRUE(callbacksBecome(R"([["ready","1.0.30"]])")) << callbacks();
  pumpFor(1500ms);
  EXPECT_EQ(callbacks(), R"([["ready","1.0.30"]])");
  EXPECT_EQ(downloads(), 1);
}

TEST_F(SelfUpdateTest, InvalidOrNotNewerVersionsDoNothing) {
  ASSERT_TRUE(shop.setUpdateFile(updateFileName(), build("1.0.30")));
  start();
  // The last three values are not strings. "2" would be newer than 1.0.29 if it counted as a
  // version, so it is its form that has to be refused.
  for (const char* v : {"'1.0.29'", "'1.0.28'", "'1.0.29.0'", "'2'", "'v1.0.30'", "'1.0.30-beta'",
                        "' 1.0.30'", "'1.0.30.0.1'", "1.0", "null", "['1.0.30']"})
    EXPECT_EQ(ask(v), "ok:") << v;
  pumpFor(2s);
  EXPECT_EQ(callbacks(), "[]");
  EXPECT_EQ(downloads(), 0);
  expectUntouched("invalid versions");
}

TEST_F(SelfUpdateTest, WithAKeyOnlyAGoodSignatureIsAccepted) {
  // sodium_init returns 1 when the library is already initialised, so any value from 0 up is good.
  // It has to run before the key pair is made.
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  auto sign = [&](const std::string& data) {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  };
  const std::string file = build("1.0.30");
  ASSERT_TRUE(shop.setUpdateFile(updateFileName(), file));
  // The key is raw bytes that may contain a zero, so its length is passed explicitly.
  start(std::string(reinterpret_cast<char*>(pk), sizeof pk));
  const std::string sigName = updateFileName() + ".sig";

  // No signature on the server.
  EXPECT_EQ(ask("'1.0.30'"), "ok:");
  // The file itself is valid, so with a key configured the missing signature alone has to cause
  // the failure.
  ASSERT_TRUE(callbacksBecome(R"([["fail","1.0.30"]])")) << callbacks();
  expectUntouched("no signature");

  struct Case {
    const char* what;
    std::string sig;
  } bad[] = {
      {"a signature of another file", sign(build("1.0.31"))},
      {"a signature by another key", [&] {
         // This signature is valid over the right file. It differs solely in the key pair, so it
         // must fail on verification and not on its length.
         unsigned char pk2[crypto_sign_PUBLICKEYBYTES], sk2[crypto_sign_SECRETKEYBYTES];
         crypto_sign_keypair(pk2, sk2);
         std::string sig(crypto_sign_BYTES, '\0');
         crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                              reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                              sk2);
         return sig;
       }()},
      {"a cut signature", sign(file).substr(0, 63)},
      {"a signature with a byte more", sign(file) + "x"},
  };
  // Begins with the failure for the missing signature and stays unclosed. Four bad signatures
  // follow, so the final "ready" is the sixth entry.
  std::string want = R"([["fail","1.0.30"])";
  for (const Case& c : bad) {
    ASSERT_TRUE(shop.setUpdateFile(sigName, c.sig)) << c.what;
    EXPECT_EQ(ask("'1.0.30'"), "ok:") << c.what;
    want += R"(,["fail","1.0.30"])";
    ASSERT_TRUE(callbacksBecome(want + "]")) << c.what << ": " << callbacks();
    expectUntouched(c.what);
  }

  ASSERT_TRUE(shop.setUpdateFile(sigName, sign(file)));
  EXPECT_EQ(ask("'1.0.30'"), "ok:");
  ASSERT_TRUE(callbacksBecome(want + R"(,["ready","1.0.30"]])")) << callbacks();
  EXPECT_TRUE(readFile(exe) == file);
  // The signature was fetched with the file's own query.
  auto rec = shop.record();
  ASSERT_TRUE(rec);
  bool sigAsked = false;
  // The attempts above left several requests for the file and for the signature in the record, so
  // it is searched instead of read at a fixed position.
  for (const Val& d : *jArr(*rec, "downloads"))
    if (jStr(d.as_object(), "path").starts_with("/static/apps/" + sigName + "?v=1.0.30&t="))
      sigAsked = true;
  EXPECT_TRUE(sigAsked);
}

TEST_F(SelfUpdateTest, PackagedInstallStartsNoDownload) {
  ASSERT_TRUE(shop.setUpdateFile(updateFileName(), build("1.0.30")));
  // Has to be set before start(), which passes the path on. The update is refused because of where
  // the file lies, so no request reaches the shop, but the page still hears "fail".
  exe = "/usr/bin/morvane";
  start();
  EXPECT_EQ(ask("'1.0.30'"), "ok:");
  ASSERT_TRUE(callbacksBecome(R"([["fail","1.0.30"]])")) << callbacks();
  EXPECT_EQ(downloads(), 0);
  EXPECT_NE(readFile(dir.path() + "/diag.txt").find("package manager"), std::string::npos)
      << readFile(dir.path() + "/diag.txt");
}

TEST_F(SelfUpdateTest, LeftoversOfASwapGoAfterTheDelay) {
  writeFile(exe + ".old", "older build");
  writeFile(exe + ".new", "half a download");
  // Not before the delay, however long the start takes on a busy machine:
  // the removal cannot come earlier than the delay after this moment.
  const auto before = std::chrono::steady_clock::now();
  start("", 1s);
  EXPECT_TRUE(pumpUntil([&] { return !fs::exists(exe + ".old") && !fs::exists(exe + ".new"); },
                        15s));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(readFile(exe), "the running build");
}

TEST_F(SelfUpdateTest, RestartStartsTheExecutableWithNoArgumentsThenQuits) {
  const std::string marker = dir.path() + "/started";
  // The script writes its argument count, the variable and its working folder to a .tmp file and
  // then renames it. The marker thus appears complete, and the wait below cannot read half a line.
  writeFile(exe, "#!/bin/sh\necho \"$# $MORVANE_RESTART_FROM $(pwd)\" > '" + marker + ".tmp'\n" +
                     "mv '" + marker + ".tmp' '" + marker + "'\n");
  ::chmod(exe.c_str(), 0755);
  start();
  EXPECT_EQ(awaitJs(*browser, "mvRestart()"), "ok:");
  // quit has already been called by the time the promise resolves, so no waiting is needed here.
  EXPECT_EQ(quits.load(), 1);
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(marker); }, 10s));
  EXPECT_EQ(readFile(marker),
            "0 " + std::to_string(::getpid()) + " " + fs::current_path().string() + "\n");
  // Once restarting, a repeated call starts nothing more.
  fs::remove(marker);
  EXPECT_EQ(awaitJs(*browser, "mvRestart()"), "ok:");
  pumpFor(1s);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(quits.load(), 1);
}

TEST_F(SelfUpdateTest, RestartThatCannotStartRejectsAndStays) {
  // The parent folder does not exist, so the start fails with "No such file". The promise has to
  // carry that text, and quit must not be called, or the user would be left with no app.
  exe = dir.path() + "/gone/morvane";
  start();
  std::string r = awaitJs(*browser, "mvRestart()");
  EXPECT_TRUE(r.starts_with("err:") && r.find("No such file") != std::string::npos) << r;
  EXPECT_EQ(quits.load(), 0);
}


// The file comes only over TLS the system trusts. Shops whose certificate
// signs itself or comes from a CA nobody trusts (host names and dates
// right) offer a valid update: the transfer is refused at the handshake,
// before any request, and the page hears "fail".
TEST_F(SelfUpdateTest, UntrustedCertificateRefusesTheDownload) {
  const std::string file = build("1.0.30");
  // Keeps the shop of the last round alive after the loop, because the browser part below still
  // needs its origin.
  std::unique_ptr<UntrustedShop> last;
  for (auto cert : {UntrustedShop::Cert::kSelfSigned, UntrustedShop::Cert::kUnknownCa}) {
    auto untrusted = std::make_unique<UntrustedShop>(cert);
    ASSERT_TRUE(untrusted->shop && untrusted->shop->ok()) << "the untrusted shop did not start";
    ASSERT_TRUE(untrusted->shop->setUpdateFile(updateFileName(), file));
    // Called directly because the page hears no more than "fail". Here the error text can be
    // checked to name the certificate.
    auto got = fetchUpdateFile(untrusted->shop->origin() + "/static/apps/" + updateFileName(),
                               kUpdateMaxBytes, std::chrono::seconds(30));
    ASSERT_FALSE(got.ok()) << "downloaded over an untrusted certificate";
    EXPECT_NE(got.status().message().find("certificate"), std::string::npos)
        << got.status().message();
    // No request was recorded, so the refusal came before the path was sent and not after an
    // answer.
    EXPECT_EQ(downloadsFrom(*untrusted->shop), 0);
    last = std::move(untrusted);
  }
  // Only the update origin is the untrusted shop. start() still opens the panel page under the
  // fixture's own shop.
  start("", std::chrono::hours(1), last->shop->origin());
  EXPECT_EQ(ask("'1.0.30'"), "ok:");
  ASSERT_TRUE(callbacksBecome(R"([["fail","1.0.30"]])")) << callbacks();
  expectUntouched("an untrusted shop's file");
  EXPECT_EQ(downloadsFrom(*last->shop), 0);
  EXPECT_NE(readFile(dir.path() + "/diag.txt").find("update 1.0.30: "), std::string::npos);
}

}  // namespace
}  // namespace mv
