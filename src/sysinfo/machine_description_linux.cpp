// This machine as the description reads it: the host name, the kernel
// release from uname and the process environment.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "sysinfo/machine_description.h"

namespace mv::sysinfo {

MachineSources ThisMachine() {
  MachineSources s;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0) s.hostName = host;
  struct utsname u {};
  if (::uname(&u) == 0) s.kernelRelease = u.release;
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return s;
}

}  // namespace mv::sysinfo
