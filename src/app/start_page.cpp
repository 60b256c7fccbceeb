// Data folder and start page. The data folder holds unsent sales, so it sits
// under the XDG data home (kept), never under the cache home (cleaned).
#include "app/start_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/origin.h"

namespace mv {

namespace {
std::string& folderSlot() {
  static std::string v = absoluteFolder(dataFolderFromEnv());
  return v;
}
}  // namespace

std::string dataFolderFromEnv() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/Morvane";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/Morvane";
  return "Morvane";
}

std::string absoluteFolder(const std::string& dir) {
  if (dir.empty() || dir[0] == '/') return dir;
  // Resolved once, so that a later change of working directory (GTK file
  // dialogs, the web engine's helpers) cannot split the app's files in two.
  std::string cwd(4096, '\0');
  if (!::getcwd(cwd.data(), cwd.size())) return dir;
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd == "/" ? "/" + dir : cwd + "/" + dir;
}

const std::string& dataFolder() { return folderSlot(); }
void setDataFolder(std::string dir) { folderSlot() = std::move(dir); }

std::string chooseStartUrl(const std::vector<std::string>& args, const std::string& dataDir,
                           std::string_view service) {
  std::string fallback = std::string(service) + "/store";
  if (!args.empty()) return args[0].starts_with("https://") ? args[0] : fallback;
  std::optional<std::string> content = readWholeFile(dataDir + "/home.txt");
  if (!content) return fallback;
  auto host = ParseUrl(service);
  if (!host || !hostOKFor(*content, host->host)) return fallback;
  return std::string(trimSpace(*content));
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

Status writeWholeFile(const std::string& path, std::string_view content) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(Code::kIO, tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(Code::kIO, tmp + ": " + why);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Error(Code::kIO, path + ": " + why);
  }
  return Status::Ok();
}

Status saveHome(const std::string& dataDir, std::string_view url) {
  if (!mvHostOK(url) || url.find("/store") == std::string_view::npos) return Status::Ok();
  return writeWholeFile(dataDir + "/home.txt", url);
}

Status makeFolders(const std::string& dir) {
  if (dir.empty()) return Status::Ok();
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    // Private, parents included: the XDG data home the app makes for the
    // user is 0700 too. Folders that exist already keep their mode.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return Error(Code::kIO, part + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error(Code::kIO, dir + ": not a folder");
  return Status::Ok();
}

}  // namespace mv
