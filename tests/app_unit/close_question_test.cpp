// The close question's rules with a recording window: who is asked, when the
// native box comes, and when the window really closes.
#include "app/close_question.h"

#include <gtest/gtest.h>

#include <vector>

namespace mv {
namespace {

class FakeWindow : public CloseHost {
 public:
  void askPage() override { log.push_back("askPage"); }
  void after(std::chrono::milliseconds d, std::function<void()> fn) override {
    EXPECT_EQ(d, std::chrono::milliseconds(1200));
    timers.push_back(std::move(fn));
  }
  void askNative(std::function<void(bool)> answer) override {
    log.push_back("native");
    native = std::move(answer);
  }
  void requestClose() override { log.push_back("close"); }
  void savePlacement() override { log.push_back("save"); }

  // Runs the oldest pending timer.
  void elapse() {
    ASSERT_FALSE(timers.empty());
    auto fn = std::move(timers.front());
    timers.erase(timers.begin());
    fn();
  }

  std::vector<std::string> log;
  std::vector<std::function<void()>> timers;
  std::function<void(bool)> native;
};

using Log = std::vector<std::string>;

TEST(CloseQuestion, PageThatTakesTheQuestionStopsTheNativeBox) {
  FakeWindow w;
  CloseQuestion q(w);
  EXPECT_FALSE(q.onClose());
  EXPECT_EQ(w.log, Log{"askPage"});
  q.pageAnswered();
  EXPECT_FALSE(q.onClose()) << "a second close within the wait";
  EXPECT_EQ(w.log, Log{"askPage"});
  w.elapse();
  EXPECT_EQ(w.log, Log{"askPage"}) << "no native box after the page answered";
  // A later close asks the page again.
  EXPECT_FALSE(q.onClose());
  EXPECT_EQ(w.log, (Log{"askPage", "askPage"}));
}

TEST(CloseQuestion, SilentPageGetsTheNativeBoxAfterTheWait) {
  FakeWindow w;
  CloseQuestion q(w);
  EXPECT_FALSE(q.onClose());
  w.elapse();
  EXPECT_EQ(w.log, (Log{"askPage", "native"}));
  // While the box is up, closes are swallowed and ask nobody.
  EXPECT_FALSE(q.onClose());
  EXPECT_EQ(w.log.size(), 2u);
  w.native(false);
  EXPECT_FALSE(q.quitting());
  EXPECT_FALSE(q.onClose()) << "No: a later close asks again";
  EXPECT_EQ(w.log, (Log{"askPage", "native", "askPage"}));
  w.elapse();
  w.native(true);
  EXPECT_TRUE(q.quitting());
  EXPECT_EQ(w.log.back(), "close");
  EXPECT_TRUE(q.onClose()) << "the close Yes asked for goes through";
  EXPECT_EQ(w.log.back(), "save");
}

TEST(CloseQuestion, AnAnswerOfAnEarlierQuestionDoesNotCount) {
  FakeWindow w;
  CloseQuestion q(w);
  q.onClose();
  q.pageAnswered();
  w.elapse();
  q.onClose();  // a new question: the page must answer it again
  w.elapse();
  EXPECT_EQ(w.log.back(), "native");
}

TEST(CloseQuestion, QuitClosesAndEveryLaterCloseGoesThrough) {
  FakeWindow w;
  CloseQuestion q(w);
  q.onClose();
  q.pageAnswered();
  q.quit();
  EXPECT_EQ(w.log.back(), "close");
  EXPECT_TRUE(q.onClose());
  EXPECT_EQ(w.log.back(), "save");
  q.quit();  // a second Yes is harmless
  EXPECT_TRUE(q.onClose());
  w.elapse();  // the wait of the first question ends with no box
  EXPECT_EQ(std::count(w.log.begin(), w.log.end(), "native"), 0);
}

TEST(CloseQuestion, TextsFollowTheLanguage) {
  EXPECT_EQ(closeQuestionText("en"), "Are you sure you want to close the app?");
  EXPECT_EQ(closeQuestionText("de"), "Are you sure you want to close the app?");
  EXPECT_EQ(closeQuestionText("fa"), "مطمئنید می خواهید برنامه بسته شود؟");
  EXPECT_EQ(closeQuestionText("ar"), "هل أنت متأكد أنك تريد إغلاق البرنامج؟");
  EXPECT_NE(closeDialogScript().find("window.mvAskClose"), std::string::npos);
}

}  // namespace
}  // namespace mv
