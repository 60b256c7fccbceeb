// The page bridge's start-up step with the desktop's own OS network watch
// (GIO's network monitor, in os_network_gtk.cpp) and machine description.
#include "app/connectivity.h"
#include "app/sync_bindings.h"
#include "sysinfo/machine_description.h"

namespace mv {

void setupSync(Browser& browser, const std::string& dataDir) {
  SyncOptions o;
  o.startOsNet = [](std::function<void(bool)> changed) { startOSNet(std::move(changed)); };
  o.osNet = [] { return osNetValue(); };
  o.systemInfo = [] { return sysinfo::systemInfo(); };
  setupSyncWith(browser, dataDir, std::move(o));
}

}  // namespace mv
