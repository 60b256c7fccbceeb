// The app's own reachability probe against the demo shop over trusted HTTPS,
// and the OS network watch on the desktop's network monitor.
#include "app/connectivity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"

namespace mv {
namespace {

using namespace std::chrono_literals;

class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shop = new mvtest::DemoShop(); }
  static void TearDownTestSuite() {
    delete shop;
    shop = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(shop->ok());
    ASSERT_TRUE(shop->setMode("up"));
  }
  static mvtest::DemoShop* shop;
};
mvtest::DemoShop* ProbeTest::shop = nullptr;

TEST_F(ProbeTest, AnyHttpAnswerCountsAsReachable) {
  struct Case {
    const char* mode;
    bool reachable;
  } cases[] = {{"up", true}, {"503", true}, {"500", true}, {"unreachable", false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(shop->setMode(c.mode));
    EXPECT_EQ(isOnline(shop->origin()), c.reachable) << c.mode;
  }
}

TEST_F(ProbeTest, HangingServerFailsAtTheTimeOut) {
  ASSERT_TRUE(shop->setMode("hang"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probeUrl(shop->origin() + "/", 400ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s) << "the time-out is not the whole request's";
  ASSERT_TRUE(shop->setMode("up"));
}

TEST_F(ProbeTest, NothingListeningOrAnotherSchemeIsUnreachable) {
  // A port that was free a moment ago: nobody answers there.
  std::string origin = shop->origin();
  std::string closed = origin.substr(0, origin.rfind(':')) + ":1";
  EXPECT_FALSE(probeUrl(closed + "/", 2s));
  EXPECT_FALSE(probeUrl("http" + origin.substr(5) + "/", 2s)) << "plain http is never probed";
}

// The probe verifies against the store's folder of hashed certificates and
// then, when that fails, against its bundle: a certificate neither trusts
// stays unreachable, a trusted one (every test above) reachable.
TEST(ProbeTrust, CertificateNoStoreTrustsIsUnreachable) {
  mvtest::TempDir tls;
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -keyout " +
      tls.path() + "/server.key -out " + tls.path() +
      "/server.crt -days 2 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  setenv("MORVANE_DEVSHOP_TLS", tls.path().c_str(), 1);
  auto untrusted = std::make_unique<mvtest::DemoShop>();
  unsetenv("MORVANE_DEVSHOP_TLS");
  ASSERT_TRUE(untrusted->ok());
  EXPECT_FALSE(probeUrl(untrusted->origin() + "/", 3s));
}

TEST_F(ProbeTest, WatchStoresEachResultInTheOnlineFlag) {
  ASSERT_TRUE(shop->setMode("unreachable"));
  watchOnline(shop->origin(), true);
  // The first round runs at once and finds the shop unreachable.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (onlineFlag().load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(onlineFlag().load());
  ASSERT_TRUE(shop->setMode("up"));
}

TEST(OsNetWatch, ReportsOnceKnownThenOnlyChanges) {
  EXPECT_EQ(osNetValue(), -1) << "a value before any report";
  std::atomic<int> calls{0};
  startOSNet([&](bool) { calls++; }, 50ms);
  auto end = std::chrono::steady_clock::now() + 5s;
  while (calls == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls, 1);
  EXPECT_TRUE(osNetState().known.load());
  EXPECT_EQ(osNetValue(), osNetState().connected.load() ? 1 : 0);
  // Several more rounds on an unchanged network: no further calls.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace mv
