/*
 * Turns the installation's paths and the text of shortcut.txt into a list of files to delete,
 * without touching the disk. Folders are normalised first so that they compare as strings, and the
 * shortcut text must pass a name check before it becomes part of a path.
 */
#include "app/install_cleanup.h"

#include <filesystem>

#include "app/origin.h"

namespace mv {

namespace {

namespace fs = std::filesystem;

// A folder written so that two spellings of it compare equal: no "." or
// ".." parts, no trailing '/'. Links are the caller's to resolve.
std::string cleaned(const std::string& dir) {
  // Purely textual: "/a/./b/../c/" becomes "/a/c/", and the loop below drops the final slash but
  // spares a lone "/".
  fs::path p = fs::path(dir).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool plainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

}  // namespace

std::optional<CleanupPlan> planInstallCleanup(const InstallPaths& p,
                                              const std::optional<std::string>& shortcutText) {
  const std::string dir = cleaned(p.dataDir);
  // Keeps the running program off its own list: "/d/morvane" has the parent "/d", which equals the
  // data folder "/d".
  if (cleaned(fs::path(p.runningExe).parent_path().string()) == dir) return std::nullopt;
  CleanupPlan plan;
  plan.oldExe = dir + "/morvane";
  if (shortcutText) {
    std::string name(trimSpace(*shortcutText));
    if (plainName(name)) {
      plan.shortcuts.push_back(p.desktopDir + "/" + name + ".desktop");
      plan.shortcuts.push_back(p.appsDir + "/" + name + ".desktop");
    }
  }
  plan.files = {plan.oldExe, plan.oldExe + ".old", plan.oldExe + ".new", dir + "/store.png",
                dir + "/shortcut.txt"};
  return plan;
}

}  // namespace mv
