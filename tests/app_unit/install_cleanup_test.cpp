/*
 * Checks which files and shortcuts planInstallCleanup lists for an old installation that sat in
 * the data folder, and when it gives no plan. The tests work on made-up paths and compare the plan
 * only; they create and remove nothing.
 */
#include "app/install_cleanup.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

// The desktop and applications folders stay fixed, so a test varies just the data folder and the
// running program.
InstallPaths paths(const std::string& dataDir, const std::string& exe) {
  return InstallPaths{dataDir, exe, "/home/u/Desktop", "/home/u/.local/share/applications"};
}

TEST(InstallCleanupPlan, FilesAndShortcutsOfTheOldInstallation) {
  // The shortcut text is trimmed before use: "  Bob's Shop \n" gives Bob's Shop.desktop, looked
  // for in both shortcut folders.
  auto plan = planInstallCleanup(paths("/home/u/.local/share/Morvane", "/opt/morvane/morvane"),
                                 std::string("  Bob's Shop \n"));
  ASSERT_TRUE(plan);
  const std::string d = "/home/u/.local/share/Morvane";
  EXPECT_EQ(plan->oldExe, d + "/morvane");
  EXPECT_EQ(plan->shortcuts, (std::vector<std::string>{"/home/u/Desktop/Bob's Shop.desktop",
                                                       "/home/u/.local/share/applications/"
                                                       "Bob's Shop.desktop"}));
  EXPECT_EQ(plan->files,
            (std::vector<std::string>{d + "/morvane", d + "/morvane.old", d + "/morvane.new",
                                      d + "/store.png", d + "/shortcut.txt"}));
}

// A name that is blank, a dot name or holds a slash would lead to a path outside the shortcut
// folders or to none. It drops the shortcuts only; the five files stay in the plan.
TEST(InstallCleanupPlan, ShortcutNamesThatNameNoShortcut) {
  for (const char* text : {"", "   \n\t", "..", ".", "../../.bashrc", "a/b"}) {
    auto plan = planInstallCleanup(paths("/d/Morvane", "/opt/m/morvane"), std::string(text));
    ASSERT_TRUE(plan) << text;
    EXPECT_TRUE(plan->shortcuts.empty()) << text;
    EXPECT_EQ(plan->files.size(), 5u) << text;
  }
  auto none = planInstallCleanup(paths("/d/Morvane", "/opt/m/morvane"), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->shortcuts.empty());
}

// What counts is the folder directly holding the program, compared after the path is normalised:
// /d/x/../Morvane/m lies in /d/Morvane, whatever the file is called, while /d/Morvane/bin is
// another folder. Without this rule the plan could list the running program itself.
TEST(InstallCleanupPlan, NothingWhenRunningFromTheDataFolder) {
  for (const char* exe : {"/d/Morvane/morvane", "/d/Morvane/./morvane", "/d/x/../Morvane/m"})
    EXPECT_FALSE(planInstallCleanup(paths("/d/Morvane", exe), std::nullopt)) << exe;
  EXPECT_FALSE(planInstallCleanup(paths("/d/Morvane/", "/d/Morvane/morvane"), std::nullopt));
  // Linux folders differ by letter case: another folder, so the clean-up runs.
  EXPECT_TRUE(planInstallCleanup(paths("/d/Morvane", "/d/morvane/morvane"), std::nullopt));
  EXPECT_TRUE(planInstallCleanup(paths("/d/Morvane", "/d/Morvane/bin/morvane"), std::nullopt));
}

}  // namespace
}  // namespace mv
