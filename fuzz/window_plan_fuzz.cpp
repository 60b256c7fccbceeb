// window.txt on any content: a plan read from it writes back in the file's
// format and reads again as the same plan, and choosing a placement from it
// never fails whatever the screens.
#include "app/window_plan.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(mv::fuzz::textOf(data, size));
  std::optional<mv::WinPlan> p = mv::parseWinPlan(text);
  const mv::WinRect work{0, 0, 1920, 1040};
  const std::vector<mv::WinRect> monitors = {{0, 0, 1920, 1080}, {1920, -200, 3840, 1880}};
  std::optional<mv::WinPlan> chosen = mv::choosePlan(text, work, monitors);
  if (!p) {
    MV_REQUIRE(!chosen);
    return 0;
  }
  const std::string written = mv::formatWinPlan(*p);
  MV_REQUIRE(written.find('\n') == std::string::npos);
  std::optional<mv::WinPlan> again = mv::parseWinPlan(written);
  MV_REQUIRE(again && *again == *p);
  if (chosen) {
    MV_REQUIRE(*chosen == *p);
    MV_REQUIRE(p->Normal.width() >= mv::kMinPlanWidth && p->Normal.height() >= mv::kMinPlanHeight);
    (void)mv::screenRect(p->Normal, work);
  }
  (void)mv::workspaceRect(p->Normal, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX});
  (void)mv::firstRunPlan(p->Normal);
  return 0;
}
