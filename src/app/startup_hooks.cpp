// Placeholders for start-up steps whose modules are not part of the build
// yet. Each module replaces its function here when it lands.
#include "app/startup_hooks.h"

namespace mv {

// placeWindowBeforeShow: window_plan_gtk.cpp; loadCaption: caption.cpp;
// setupCloseConfirm: close_question_gtk.cpp.
void setupSelfUpdate(Browser&) {}
// setupSync, panelReadyURL and relayUsable: sync_bindings.cpp.
void cleanupOldInstall(const std::string&) {}

}  // namespace mv
