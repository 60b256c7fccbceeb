// The machine description the page sends to the service: app version, host
// name, system version and release, remote session, TPM and primary display
// adapter. The keys are the service's (windows_build, windows, ... stay so
// named on every system). Everything is read from the sources below, so
// tests can hand over a fake /sys, os-release and TPM.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "offline/base/json.h"
#include "offline/base/status.h"
#include "sysinfo/tpm_transport.h"

namespace mv::sysinfo {

// Where the description comes from. ThisMachine() gives the real ones.
struct MachineSources {
  std::string sysRoot = "/sys";
  // The first of these that can be read is the os-release file.
  std::vector<std::string> osRelease = {"/etc/os-release", "/usr/lib/os-release"};
  std::string pciIds = "/usr/share/misc/pci.ids";
  // TPM devices in order of preference; a later one is tried only when the
  // earlier ones do not exist (old kernels have no resource manager).
  std::vector<std::string> tpmDevices = {"/dev/tpmrm0", "/dev/tpm0"};
  std::function<Result<std::unique_ptr<TpmTransport>>(const std::string& path)> openTpm =
      OpenTpmDevice;
  std::chrono::milliseconds tpmTimeout{2000};

  std::string hostName;
  // The kernel's release as uname gives it ("6.1.0-28-amd64"); nullopt when
  // uname failed.
  std::optional<std::string> kernelRelease;
  // An environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> env;
};

// This machine's sources: gethostname, uname, getenv and the real paths.
MachineSources ThisMachine();

// The description as a JSON object; {"error":"panic"} when gathering faulted.
Obj describe(const MachineSources& src);

// The `tpm` object: {present:false} without a TPM; present, version,
// interface and revision for one; manufacturer and firmware when it is a 2.0
// and answered GetCapCmd; `error` when its device could not be used.
Obj tpmInfo(const MachineSources& src);

// The primary display adapter's name ("Vendor Device" from pci.ids, else
// "vvvv:dddd"), else the first adapter's with a name; empty when none.
std::string gpuName(const std::string& sysRoot, const std::string& pciIds);

// The first three numbers of a kernel release ("6.1.0-28-amd64" gives
// "6.1.0"); missing numbers are 0; a release not starting with a number is
// returned as it is.
std::string kernelBuild(const std::string& release);

// The value of `key` in os-release text (quotes and escapes removed); empty
// when absent.
std::string osReleaseValue(const std::string& text, const std::string& key);

// The name of vendor:device in pci.ids text; empty when either is unlisted.
std::string pciName(const std::string& pciIdsText, unsigned vendor, unsigned device);

// This machine's description as JSON text, gathered at the first call only;
// callers that come while it is being gathered wait for it.
std::string systemInfo();

}  // namespace mv::sysinfo
