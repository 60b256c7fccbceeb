// Placeholders for start-up steps whose modules are not part of the build
// yet. Each module replaces its function here when it lands.
#include "app/startup_hooks.h"

namespace mv {

void placeWindowBeforeShow(void*, const std::string&) {}
void loadCaption(Browser&, const std::string&) {}
void setupCloseConfirm(Browser&) {}
// setupSync, panelReadyURL and relayUsable: sync_bindings.cpp.

}  // namespace mv
