// A private X server with a window manager for tests that need one (window
// placement, maximize, the title bar): Xvfb on a free display number and
// openbox on it, both ended with the test program.
#pragma once

#include <string>

namespace mvtest {

class PrivateDisplay {
 public:
  // Starts Xvfb (screen `width` x `height`) and openbox with `openboxConfig`
  // (an rc.xml; empty for the system's), and waits until openbox manages
  // the screen. ok() tells whether that worked.
  PrivateDisplay(int width, int height, const std::string& openboxConfig);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  // Saves the whole screen as PNG at `path` (an X-level grab, so window
  // decorations and every top-level window are in it); false on failure.
  bool grab(const std::string& path) const;

 private:
  std::string dir_;
  std::string name_;
  int xvfb_ = -1, wm_ = -1;
};

}  // namespace mvtest
