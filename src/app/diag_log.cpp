#include "app/diag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "app/start_page.h"

namespace mv {

namespace {
// Lines come from the UI thread and from background tasks; one at a time
// keeps the size check and the append together.
std::mutex logMu;
}  // namespace

void diagLogTo(const std::string& path, std::string_view message) {
  std::lock_guard lock(logMu);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kDiagLogMaxBytes) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " v" MV_APP_VERSION " " + std::string(message) + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

void diagLog(std::string_view message) { diagLogTo(dataFolder() + "/diag.txt", message); }

}  // namespace mv
