/*
 * Holds a close back through a small state machine: onClose asks the page and starts a wait, and
 * onWaitOver turns to the native box if the page stayed silent. Agreement sets quitting_ and
 * requests another close, which onClose then lets through.
 */
#include "app/close_question.h"

#include "app/lang.h"
#include "page/assets.h"

namespace mv {

bool CloseQuestion::onClose() {
  if (quitting_) {
    host_.savePlacement();
    return true;
  }
  // While the native box is up its answer decides; a close then is noise.
  if (pending_ || nativeOpen_) return false;
  pending_ = true;
  // Cleared before asking, or an earlier answer would suppress the native box.
  pageAnswered_ = false;
  host_.askPage();
  host_.after(kPageAnswerWait, [this] { onWaitOver(); });
  return false;
}

void CloseQuestion::onWaitOver() {
  pending_ = false;
  if (pageAnswered_ || quitting_) return;
  nativeOpen_ = true;
  host_.askNative([this](bool yes) {
    nativeOpen_ = false;
    if (!yes) return;
    // Set before requestClose, whose close would otherwise be questioned again.
    quitting_ = true;
    host_.requestClose();
  });
}

void CloseQuestion::quit() {
  quitting_ = true;
  host_.requestClose();
}

std::string closeAskScript() {
  return "try{if(typeof window.mvAskClose==='function')window.mvAskClose();}catch(e){}";
}

std::string closeDialogScript() { return std::string(page::Asset("close_dialog.js")); }

std::string_view closeQuestionText(std::string_view lang) {
  return trFor(lang, "مطمئنید می خواهید برنامه بسته شود؟",
               "Are you sure you want to close the app?", "هل أنت متأكد أنك تريد إغلاق البرنامج؟");
}

}  // namespace mv
