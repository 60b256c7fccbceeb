// One running app per data folder: the claim, the hand-over of a later
// start's page, and a running instance that does not listen. Each claim opens
// its own lock file description, so two claims in one process meet exactly
// as two processes would.
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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

}  // namespace
}  // namespace mv
