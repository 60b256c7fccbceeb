// The close question: a close of the window is held back until the user has
// agreed to quit. The page is asked first (window.mvAskClose shows its own
// dialog and calls mvCloseAsked); only when it has not taken the question
// within 1.2 s does a native Yes/No box ask instead. Portable; the GTK side
// (timer, native box, bindings) is close_question_gtk.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace mv {

inline constexpr std::chrono::milliseconds kPageAnswerWait{1200};

// What the question needs from the window. Everything runs on the UI thread.
class CloseHost {
 public:
  virtual ~CloseHost() = default;
  // Evaluates closeAskScript() in the current document.
  virtual void askPage() = 0;
  // Runs `fn` once after `d` on the UI thread (a steady-clock timer).
  virtual void after(std::chrono::milliseconds d, std::function<void()> fn) = 0;
  // Shows the native question; `answer(true)` for Yes, later.
  virtual void askNative(std::function<void(bool yes)> answer) = 0;
  // Requests a close again (asynchronously, as the close button would).
  virtual void requestClose() = 0;
  // Writes the window's placement.
  virtual void savePlacement() = 0;
};

class CloseQuestion {
 public:
  explicit CloseQuestion(CloseHost& host) : host_(host) {}

  // A close request: true lets the window close (quitting; the placement is
  // saved first). Otherwise the request is swallowed, and the page is asked
  // unless a question is already pending.
  bool onClose();
  // mvCloseAsked: the page has taken the current question.
  void pageAnswered() { pageAnswered_ = true; }
  // mvQuit: quitting from now on, and the window is closed.
  void quit();
  bool quitting() const { return quitting_; }

 private:
  void onWaitOver();

  CloseHost& host_;
  // All UI thread only (the fallback timer runs there too).
  bool quitting_ = false;      // the user agreed; never cleared
  bool pageAnswered_ = false;  // the page took the current question
  bool pending_ = false;       // a question was put and its wait is not over
  bool nativeOpen_ = false;    // the native box is on screen
};

// The one-line script that asks the page: window.mvAskClose() when it
// exists, errors ignored.
std::string closeAskScript();

// The page's close dialog script (every document; acts in the top frame).
std::string closeDialogScript();

// The native question's text in `lang`.
std::string_view closeQuestionText(std::string_view lang);

}  // namespace mv
