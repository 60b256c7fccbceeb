// Removal of an older installation that ran from the data folder itself:
// its executable `morvane` there, the executable's swap leftovers, its icon
// `store.png`, `shortcut.txt` and the `.desktop` shortcuts that file names.
// Its running copies are stopped first. Nothing of it goes through a shell:
// every path is used as it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mv {

// Where an older installation and its shortcuts are.
struct InstallPaths {
  std::string dataDir;     // the data folder
  std::string runningExe;  // this process's executable, links resolved
  std::string desktopDir;  // the user's Desktop folder
  std::string appsDir;     // <XDG data home>/applications
};

// What to remove, in order.
struct CleanupPlan {
  std::string oldExe;                  // whose processes are stopped first
  std::vector<std::string> shortcuts;  // the Desktop one, then the menu one
  std::vector<std::string> files;      // oldExe, .old, .new, icon, shortcut.txt
};

// The plan for `p`: nullopt when the running executable lives in the data
// folder (it is that older installation). `shortcutText`, the content of
// shortcut.txt when it could be read, names the shortcuts once trimmed; an
// empty name, or one that would leave their folders ("/", ".", ".."),
// names none. Does not look at the disk.
std::optional<CleanupPlan> planInstallCleanup(const InstallPaths& p,
                                              const std::optional<std::string>& shortcutText);

// --- platform parts ---

// The paths of this user and process.
InstallPaths installPaths(const std::string& dataDir);

// Runs the clean-up for `p` now and waits for it: when the plan has one and
// its old executable exists, stops the user's processes running it (asked
// to end, then killed after 800 ms), then removes the shortcuts and files.
// Reports nothing; what cannot be removed stays.
void cleanupInstallNow(const InstallPaths& p);

// cleanupInstallNow(installPaths(dataDir)) on a background task.
void cleanupOldInstall(const std::string& dataDir);

}  // namespace mv
