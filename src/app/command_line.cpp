/*
 * Turns arguments into a decision and builds the texts for help and version, leaving all printing
 * to the caller.
 */
#include "app/command_line.h"

namespace mv {

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  // All arguments are scanned before the first is taken as a URL, so a URL followed by --version
  // gives kVersion with an empty startUrl.
  for (const std::string& a : args) {
    if (a == "--help") return {CommandLine::Action::kHelp, ""};
    if (a == "--version") return {CommandLine::Action::kVersion, ""};
  }
  // Only the first position counts: a URL after another argument leaves startUrl empty, and the
  // action stays kRun.
  if (!args.empty() && args[0].starts_with("https://")) cmd.startUrl = args[0];
  return cmd;
}

std::string helpText(std::string_view dataFolder, std::string_view serviceOrigin) {
  std::string t;
  t += "Usage: morvane [https://URL]\n";
  t += "       morvane --help | --version\n\n";
  t += "Shows the shop's panel and keeps its register working offline.\n\n";
  t += "  https://URL  open this page first (with the app running: in its window)\n";
  t += "  --help       print this text and exit\n";
  t += "  --version    print the version and exit\n\n";
  t += "Without an argument the app opens the page the panel saved (home.txt),\n";
  t += "else the service's /store page; any other argument opens /store.\n\n";
  t += "Service:      " + std::string(serviceOrigin) + "\n";
  t += "Data folder:  " + std::string(dataFolder) + "\n";
  t += "Environment:  XDG_DATA_HOME (parent of the data folder),\n";
  t += "              MORVANE_SERVICE_ORIGIN (another service, for development)\n";
  return t;
}

std::string versionText() { return std::string("morvane ") + MV_APP_VERSION + "\n"; }

}  // namespace mv
