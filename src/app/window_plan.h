// Where the application window comes back: the rules for window.txt, the
// first-run plan and which saved placements are usable. Portable; the GTK
// body that reads monitors and applies a plan is window_plan_gtk.cpp.
//
// window.txt holds "L T R B M": the restored (normal) rectangle in workspace
// coordinates (relative to the primary monitor's work area corner) and M = 1
// when the window is, or restores to, maximized.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "offline/base/status.h"

namespace mv {

struct WinRect {
  int32_t L = 0, T = 0, R = 0, B = 0;
  int64_t width() const { return int64_t(R) - L; }
  int64_t height() const { return int64_t(B) - T; }
  bool operator==(const WinRect&) const = default;
};

struct WinPlan {
  WinRect Normal;  // workspace coordinates
  bool Max = false;
  bool operator==(const WinPlan&) const = default;
};

// Smallest normal rectangle that is restored or saved.
inline constexpr int kMinPlanWidth = 400, kMinPlanHeight = 300;
// The window's size on a first run and the binding's default size.
inline constexpr int kDefaultWidth = 1440, kDefaultHeight = 900;

// The plan for a first run: a rectangle of at most 1440 x 900 centred in the
// work area `work` (screen coordinates), maximized.
WinPlan firstRunPlan(const WinRect& work);

// The five numbers of window.txt: each skips leading white space, the first
// four must fit 32 bits; anything after the fifth is ignored. None when fewer
// than five numbers can be read.
std::optional<WinPlan> parseWinPlan(std::string_view text);
// The plan in window.txt's format, without a line end.
std::string formatWinPlan(const WinPlan& plan);

// Workspace to screen coordinates: `r` moved by the work area's corner.
WinRect screenRect(const WinRect& r, const WinRect& work);
// Screen to workspace coordinates.
WinRect workspaceRect(const WinRect& r, const WinRect& work);

// The plan for a start: the first-run plan when `fileText` is none (the file
// could not be read); none when the text is damaged, its rectangle is smaller
// than 400 x 300, or it intersects none of `monitors` (screen coordinates).
std::optional<WinPlan> choosePlan(const std::optional<std::string>& fileText, const WinRect& work,
                                  const std::vector<WinRect>& monitors);

// What the window says about itself when it is saved.
struct WinState {
  WinRect normal;             // restored rectangle, workspace coordinates
  bool maximized = false;     // shown maximized now
  bool minimized = false;     // shown minimized now
  bool restoreToMax = false;  // minimized from maximized: restores maximized
};

// The plan to write for `s`: none when the normal rectangle is smaller than
// 400 x 300. Maximized when shown maximized, or minimized from maximized.
std::optional<WinPlan> planToSave(const WinState& s);

// Reads window.txt in `dataDir`; none when it cannot be read.
std::optional<std::string> readWinPlanFile(const std::string& dataDir);
// Writes `plan` as the whole of window.txt in `dataDir` (private to the user).
Status writeWinPlanFile(const std::string& dataDir, const WinPlan& plan);

// placeWindowBeforeShow (startup_hooks.h) applies the plan and starts
// tracking the window. This writes the window's placement now (a confirmed
// close); it does nothing for a window that was not placed. GTK body:
// window_plan_gtk.cpp.
void saveWindowPlan(void* gtkWindow);

}  // namespace mv
