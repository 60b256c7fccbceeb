/*
 * Pins how parseCommandLine turns the arguments into one action and a start URL, and what
 * versionText and helpText must contain. Each row of the table is parsed on its own and both
 * results are compared, so the rows for help and version also prove that the URL stays empty.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

using Action = CommandLine::Action;

TEST(CommandLineTest, Table) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string startUrl;
  } cases[] = {
      {{}, Action::kRun, ""},
      {{"--help"}, Action::kHelp, ""},
      {{"--version"}, Action::kVersion, ""},
      {{"https://shop.example/store?site=a"}, Action::kRun, "https://shop.example/store?site=a"},
      {{"https://x.example/a", "extra"}, Action::kRun, "https://x.example/a"},
      // Only the first argument can be the start page.
      {{"extra", "https://x.example/a"}, Action::kRun, ""},
      {{"http://x.example/a"}, Action::kRun, ""},
      {{"HTTPS://x.example/a"}, Action::kRun, ""},
      {{"--flag"}, Action::kRun, ""},
      {{"-h"}, Action::kRun, ""},
      {{"--help=yes"}, Action::kRun, ""},
      {{""}, Action::kRun, ""},
      // An option anywhere answers, and nothing is opened or handed over.
      {{"https://x.example/a", "--help"}, Action::kHelp, ""},
      {{"https://x.example/a", "--version"}, Action::kVersion, ""},
      {{"--version", "--help"}, Action::kVersion, ""},
      {{"--help", "--version"}, Action::kHelp, ""},
  };
  for (const Case& c : cases) {
    // The brackets tell an empty argument, shown as [], from no argument, shown as nothing.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    CommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.startUrl, c.startUrl) << shown;
  }
}

TEST(CommandLineTest, Texts) {
  EXPECT_EQ(versionText(), std::string("morvane ") + MV_APP_VERSION + "\n");
  // Only pieces of the help are searched for, so its wording may change as long as both values
  // passed in appear.
  std::string help = helpText("/home/a/.local/share/Morvane", "https://shop.example");
  EXPECT_NE(help.find("Usage: morvane"), std::string::npos);
  EXPECT_NE(help.find("--version"), std::string::npos);
  EXPECT_NE(help.find("/home/a/.local/share/Morvane"), std::string::npos);
  EXPECT_NE(help.find("https://shop.example"), std::string::npos);
  EXPECT_EQ(help.back(), '\n');
}

}  // namespace
}  // namespace mv
