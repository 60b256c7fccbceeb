// Where the app keeps its files and which page it opens first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "offline/base/status.h"

namespace mv {

// "<XDG data home>/Morvane": $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; plain "Morvane" (relative to the working directory)
// when neither is known.
std::string dataFolderFromEnv();

// `dir` made absolute against the current working directory (unchanged when
// it is absolute already, or when the working directory cannot be read).
std::string absoluteFolder(const std::string& dir);

// The process's data folder (set once at start-up; the absoluteFolder of
// dataFolderFromEnv() until then).
const std::string& dataFolder();
void setDataFolder(std::string dir);

// The start URL: `args[0]` unchanged when it begins with "https://"; with no
// argument at all, the trimmed content of <dataDir>/home.txt when it passes
// hostOKFor(content, domain of `service`); otherwise `service` + "/store".
// Any argument keeps home.txt from being read.
std::string chooseStartUrl(const std::vector<std::string>& args, const std::string& dataDir,
                           std::string_view service);

// mvSetHome: when `url` passes mvHostOK and contains "/store", writes it as the
// whole content of <dataDir>/home.txt (0600, no line end) and returns the
// write's error; otherwise writes nothing and succeeds.
Status saveHome(const std::string& dataDir, std::string_view url);

// Writes `content` as the whole file at `path` (0600), through a temporary
// file renamed over it. The error names the failing system call's reason.
Status writeWholeFile(const std::string& path, std::string_view content);

// The whole file at `path`; nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// Creates `dir` and its missing parents (0700; existing ones are left as
// they are). Errors: kIO with the reason.
Status makeFolders(const std::string& dir);

}  // namespace mv
