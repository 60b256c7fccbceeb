/*
 * Converts window placements to and from one line of five integers and decides which are usable.
 * On a start, the file's text is parsed, its rectangle checked for size, then moved to screen
 * coordinates to be tested against the monitors; the returned plan keeps workspace coordinates.
 * Saving applies the same size limit. Arithmetic runs in 64 bits and is clamped to 32, so extreme
 * coordinates cannot wrap.
 */
#include "app/window_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "app/start_page.h"

namespace mv {

namespace {

// One decimal integer after optional white space and sign, as scanf's %d
// reads it; false when there is none or it does not fit `lo`..`hi`.
bool scanInt(std::string_view& in, int64_t lo, int64_t hi, int64_t* out) {
  size_t i = 0;
  while (i < in.size() && std::isspace(static_cast<unsigned char>(in[i]))) i++;
  bool neg = false;
  if (i < in.size() && (in[i] == '+' || in[i] == '-')) neg = in[i++] == '-';
  size_t digits = i;
  // Accumulated as a negative number so that the lowest value fits too.
  int64_t v = 0;
  for (; i < in.size() && in[i] >= '0' && in[i] <= '9'; i++) {
    int d = in[i] - '0';
    // Division truncates toward zero, so this refuses exactly the digits that would pass the
    // minimum: after -922337203685477580 a digit 8 still fits, a 9 does not.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return false;
    v = v * 10 - d;
  }
  if (i == digits) return false;
  if (!neg) {
    // The lowest value has no positive counterpart, so negating it would overflow.
    if (v == std::numeric_limits<int64_t>::min()) return false;
    v = -v;
  }
  if (v < lo || v > hi) return false;
  // Input is consumed only on success, and the next number starts right after the last digit:
  // "10-5" reads as 10, then -5.
  in.remove_prefix(i);
  *out = v;
  return true;
}

bool intersects(const WinRect& a, const WinRect& b) {
  // Strict comparisons: rectangles that only share an edge do not intersect, nor does an empty
  // one.
  return std::max(a.L, b.L) < std::min(a.R, b.R) && std::max(a.T, b.T) < std::min(a.B, b.B);
}

bool bigEnough(const WinRect& r) {
  return r.width() >= kMinPlanWidth && r.height() >= kMinPlanHeight;
}

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

WinPlan firstRunPlan(const WinRect& work) {
  int64_t W = work.width(), H = work.height();
  int64_t w = std::min<int64_t>(W, kDefaultWidth), h = std::min<int64_t>(H, kDefaultHeight);
  WinPlan p;
  // Relative to the work area's corner, so its L and T are not added: a 1920 x 1040 area gives 240
  // 70 1680 970.
  p.Normal.L = clamp32((W - w) / 2);
  p.Normal.T = clamp32((H - h) / 2);
  p.Normal.R = clamp32(p.Normal.L + w);
  p.Normal.B = clamp32(p.Normal.T + h);
  p.Max = true;
  return p;
}

std::optional<WinPlan> parseWinPlan(std::string_view text) {
  constexpr int64_t lo32 = std::numeric_limits<int32_t>::min(),
                    hi32 = std::numeric_limits<int32_t>::max();
  int64_t v[5];
  for (int i = 0; i < 5; i++) {
    int64_t lo = i < 4 ? lo32 : std::numeric_limits<int64_t>::min();
    int64_t hi = i < 4 ? hi32 : std::numeric_limits<int64_t>::max();
    if (!scanInt(text, lo, hi, &v[i])) return std::nullopt;
  }
  WinPlan p;
  p.Normal = {int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])};
  // Any fifth number other than 1 counts as not maximized.
  p.Max = v[4] == 1;
  return p;
}

std::string formatWinPlan(const WinPlan& p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %d %d %d %d", p.Normal.L, p.Normal.T, p.Normal.R, p.Normal.B,
                p.Max ? 1 : 0);
  return buf;
}

WinRect screenRect(const WinRect& r, const WinRect& work) {
  return {clamp32(int64_t(r.L) + work.L), clamp32(int64_t(r.T) + work.T),
          clamp32(int64_t(r.R) + work.L), clamp32(int64_t(r.B) + work.T)};
}

WinRect workspaceRect(const WinRect& r, const WinRect& work) {
  return {clamp32(int64_t(r.L) - work.L), clamp32(int64_t(r.T) - work.T),
          clamp32(int64_t(r.R) - work.L), clamp32(int64_t(r.B) - work.T)};
}

std::optional<WinPlan> choosePlan(const std::optional<std::string>& fileText, const WinRect& work,
                                  const std::vector<WinRect>& monitors) {
  if (!fileText) return firstRunPlan(work);
  auto p = parseWinPlan(*fileText);
  // An inverted rectangle has a negative width or height and is refused here too.
  if (!p || !bigEnough(p->Normal)) return std::nullopt;
  WinRect onScreen = screenRect(p->Normal, work);
  for (const WinRect& m : monitors)
    if (intersects(onScreen, m)) return p;
  return std::nullopt;
}

std::optional<WinPlan> planToSave(const WinState& s) {
  if (!bigEnough(s.normal)) return std::nullopt;
  return WinPlan{s.normal, s.maximized || (s.minimized && s.restoreToMax)};
}

std::optional<std::string> readWinPlanFile(const std::string& dataDir) {
  return readWholeFile(dataDir + "/window.txt");
}

Status writeWinPlanFile(const std::string& dataDir, const WinPlan& plan) {
  return writeWholeFile(dataDir + "/window.txt", formatWinPlan(plan));
}

}  // namespace mv
