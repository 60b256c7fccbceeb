// window.txt, the first-run plan, which saved placements are used and what
// is saved.
#include "app/window_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace mv {
namespace {

namespace fs = std::filesystem;

TEST(WindowPlan, FirstRunIsCentredAtMost1440By900AndMaximized) {
  struct Case {
    WinRect work;
    WinRect want;
  } cases[] = {
      {{0, 0, 1920, 1040}, {240, 70, 1680, 970}},
      {{0, 0, 1366, 728}, {0, 0, 1366, 728}},
      // Workspace coordinates: the work area's own corner does not count.
      {{60, 30, 1980, 1070}, {240, 70, 1680, 970}},
      {{0, 0, 1441, 901}, {0, 0, 1440, 900}},  // (1 / 2) truncates
  };
  for (const Case& c : cases) {
    WinPlan p = firstRunPlan(c.work);
    EXPECT_EQ(p.Normal, c.want) << formatWinPlan(p);
    EXPECT_TRUE(p.Max);
  }
}

TEST(WindowPlan, FileContentsChooseThePlan) {
  const WinRect work{0, 0, 1920, 1040};
  const std::vector<WinRect> monitors{{0, 0, 1920, 1080}};
  struct Case {
    const char* text;
    std::optional<WinPlan> want;
  } cases[] = {
      {"100 100 600 500 0", WinPlan{{100, 100, 600, 500}, false}},
      {"100 100 600 500 1", WinPlan{{100, 100, 600, 500}, true}},
      {"100 100 600 500 2", WinPlan{{100, 100, 600, 500}, false}},  // only 1 maximizes
      {"100 100 600 500 -1", WinPlan{{100, 100, 600, 500}, false}},
      {"  100   100 600\t500 1\n", WinPlan{{100, 100, 600, 500}, true}},
      {"100 100 600 500 1 and more", WinPlan{{100, 100, 600, 500}, true}},
      {"100 100 600 500 1x", WinPlan{{100, 100, 600, 500}, true}},  // stops after the fifth
      {"-50 -20 450 280 0", WinPlan{{-50, -20, 450, 280}, false}},  // overlaps the monitor
      {"100 100 499 500 1", std::nullopt},                          // 399 wide
      {"100 100 600 399 0", std::nullopt},                          // 299 high
      {"100 100 500 400 0", WinPlan{{100, 100, 500, 400}, false}},  // exactly 400 x 300
      {"100 100 600 500", std::nullopt},                            // four numbers
      {"", std::nullopt},
      {"100 100 600 five 0", std::nullopt},
      {"100,100,600,500,0", std::nullopt},
      {"3000 100 3600 500 0", std::nullopt},       // on no monitor
      {"1920 0 2400 400 0", std::nullopt},         // touches the edge only
      {"100 100 2147483648 500 0", std::nullopt},  // over 32 bits
      {"-2147483648 0 2147483647 500 0", WinPlan{{INT32_MIN, 0, INT32_MAX, 500}, false}},
      {"100 100 600 500 99999999999999999999", std::nullopt},  // no fifth number fits
  };
  for (const Case& c : cases)
    EXPECT_EQ(choosePlan(std::string(c.text), work, monitors), c.want) << '"' << c.text << '"';
}

TEST(WindowPlan, NoFileGivesTheFirstRunPlan) {
  auto p = choosePlan(std::nullopt, {0, 0, 1920, 1040}, {{0, 0, 1920, 1080}});
  ASSERT_TRUE(p);
  EXPECT_EQ(formatWinPlan(*p), "240 70 1680 970 1");
}

TEST(WindowPlan, MonitorTestUsesScreenCoordinates) {
  // A work area starting at x=1000 (a panel on the left of a second screen):
  // workspace 100..600 is screen 1100..1600, on the second monitor only.
  const WinRect work{1000, 0, 2920, 1040};
  EXPECT_TRUE(choosePlan(std::string("100 100 600 500 0"), work, {{1000, 0, 2920, 1080}}));
  EXPECT_FALSE(choosePlan(std::string("100 100 600 500 0"), work, {{0, 0, 1000, 1080}}));
  EXPECT_EQ(screenRect({100, 100, 600, 500}, work), (WinRect{1100, 100, 1600, 500}));
  EXPECT_EQ(workspaceRect({1100, 100, 1600, 500}, work), (WinRect{100, 100, 600, 500}));
}

TEST(WindowPlan, SaveRule) {
  struct Case {
    WinState s;
    const char* want;  // "" for nothing written
  } cases[] = {
      {{{120, 80, 1560, 980}, false, false, false}, "120 80 1560 980 0"},
      {{{120, 80, 1560, 980}, true, false, false}, "120 80 1560 980 1"},
      // Minimized: the maximized flag only when it restores maximized.
      {{{120, 80, 1560, 980}, false, true, true}, "120 80 1560 980 1"},
      {{{120, 80, 1560, 980}, false, true, false}, "120 80 1560 980 0"},
      {{{0, 0, 399, 600}, true, false, false}, ""},
      {{{0, 0, 800, 299}, false, false, false}, ""},
      {{{0, 0, 400, 300}, false, false, false}, "0 0 400 300 0"},
  };
  for (const Case& c : cases) {
    auto p = planToSave(c.s);
    EXPECT_EQ(p ? formatWinPlan(*p) : "", c.want);
  }
}

TEST(WindowPlan, FileIsFiveNumbersWithoutLineEndAndPrivate) {
  std::string t = (fs::temp_directory_path() / "mvplan-XXXXXX").string();
  std::string dir = mkdtemp(t.data());
  EXPECT_FALSE(readWinPlanFile(dir));
  ASSERT_TRUE(writeWinPlanFile(dir, {{-8, 0, 1448, 900}, true}).ok());
  EXPECT_EQ(readWinPlanFile(dir), "-8 0 1448 900 1");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/window.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
  EXPECT_FALSE(writeWinPlanFile(dir, {{0, 0, 500, 400}, false}).ok());
}

}  // namespace
}  // namespace mv
