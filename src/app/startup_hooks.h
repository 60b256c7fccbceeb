// The start-up steps that belong to other parts of the shell and the page
// bridge, so that main() reads as the start-up order: placement in
// window_plan_gtk.cpp, the caption in caption.cpp, the close question in
// close_question_gtk.cpp, the page bridge in sync_bindings.cpp.
#pragma once

#include <string>

namespace mv {

class Browser;

// Window placement: size, position and maximized state from window.txt, set
// on the GtkWindow before it is first shown.
void placeWindowBeforeShow(void* gtkWindow, const std::string& dataDir);
// Caption colour from caption.txt.
void loadCaption(Browser& b, const std::string& dataDir);
// The close question: binds mvQuit and mvCloseAsked (every document) and
// registers the close-confirmation script; installs the close handler.
void setupCloseConfirm(Browser& b);
// Closes the window without the question, saving the placement (mvRestart);
// callable from any thread.
void quitWithoutQuestion(Browser& b);
// Page bridge: relay host, engine, sync bindings, OS network watch, page
// interceptor script.
void setupSync(Browser& b, const std::string& dataDir);
// The address of the last panel page whose service worker became ready;
// empty when none.
std::string panelReadyURL();
// The relay host's Usable(); false while no relay host exists.
bool relayUsable();

}  // namespace mv
