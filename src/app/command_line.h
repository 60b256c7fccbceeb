// What the command line asks for. Read before anything else at start, so that
// --help and --version answer without a display, a data folder or the
// running window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mv {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  // The start page asked for: the first argument when it begins with
  // "https://" (exact, lower-case), unchanged; empty otherwise.
  std::string startUrl;
};

// The command line `args` (without the program name): the first "--help" or
// "--version" anywhere wins; otherwise the app runs, with the first argument
// as start page when it is an https URL. Other arguments are ignored here
// (any argument still keeps home.txt from being read: chooseStartUrl).
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The text --help prints: how to start the app and where it keeps its data,
// with the data folder and service origin this process would use.
std::string helpText(std::string_view dataFolder, std::string_view serviceOrigin);

// The text --version prints: "morvane <version>" and a line end.
std::string versionText();

}  // namespace mv
