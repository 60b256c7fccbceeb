// Driving a real Browser from a test: pumping the GTK main loop until a
// condition holds, and awaiting page-script results.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/binding.h"

namespace mvtest {

using namespace std::chrono_literals;

// Runs main-loop iterations until `done()` is true or `timeout` passes;
// returns done().
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// Runs the main loop for `d` (for "nothing happens" checks).
void pumpFor(std::chrono::milliseconds d);

// Evaluates `script` and waits for its result (JSON text, "" for undefined).
mv::Result<std::string> evalWait(mv::Browser& b, const std::string& script,
                                 std::chrono::milliseconds timeout = 10s);

// Evaluates `expr` (an expression that may yield a promise) and waits for the
// promise: "ok:<json>" when it resolved, "err:<message>" when it rejected.
std::string awaitJs(mv::Browser& b, const std::string& expr,
                    std::chrono::milliseconds timeout = 10s);

// As awaitJs, without the "ok:" of a resolved promise: its value as JSON
// text, or "err:<message>" when it rejected.
std::string jsValue(mv::Browser& b, const std::string& expr,
                    std::chrono::milliseconds timeout = 20s);

// The string `expr` yields; empty for anything else.
std::string jsText(mv::Browser& b, const std::string& expr,
                   std::chrono::milliseconds timeout = 20s);

// Shows `body` in a fresh document (at address `base`, or about:blank when
// empty) and waits until that document, not the one before it, has run its
// scripts. False on time-out.
bool showBody(mv::Browser& b, const std::string& body, const std::string& base = "",
              std::chrono::milliseconds timeout = 15s);

// Waits until the current document's window.__mvTestReady equals `token`.
bool waitReady(mv::Browser& b, const std::string& token, std::chrono::milliseconds timeout = 15s);

// A fresh, empty temporary folder, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The folder for screenshots and other things people look at after a run:
// <source>/artifacts/<sub>, created when missing.
std::string artifactDir(const std::string& sub);

// Saves the web view's own snapshot of what it shows (the visible region,
// right side up) as PNG at `path`, once the page has drawn its current
// state; false on failure.
bool screenshot(mv::Browser& b, const std::string& path);

// Whether the two PNG files show different pictures (true when either cannot
// be read, or their sizes differ).
bool imagesDiffer(const std::string& a, const std::string& b);

}  // namespace mvtest
