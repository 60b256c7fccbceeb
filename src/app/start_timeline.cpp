// Marks are few (a dozen per start) and taken from the UI thread, the probe
// and the web engine's signals, so a mutex and a vector are plenty.
#include "app/start_timeline.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "offline/base/mutex.h"

namespace mv {

namespace {

struct Timeline {
  Mutex mu;
  std::vector<std::pair<const char*, double>> marks MV_GUARDED_BY(mu);
};

Timeline& timeline() {
  static Timeline t;
  return t;
}

double steadyMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool startTimesOn() {
  static const bool on = std::getenv("MORVANE_START_TIMES") != nullptr;
  return on;
}

void startMark(const char* what) {
  if (!startTimesOn()) return;
  double now = steadyMs();
  Timeline& t = timeline();
  MutexLock l(t.mu);
  for (auto& m : t.marks)
    if (std::strcmp(m.first, what) == 0) return;
  t.marks.emplace_back(what, now);
}

std::string startTimesLine() {
  if (!startTimesOn()) return "";
  const char* env = std::getenv("MORVANE_START_TIMES");
  char* end = nullptr;
  double origin = std::strtod(env, &end);
  bool given = end != env && *end == '\0' && origin > 1;
  Timeline& t = timeline();
  MutexLock l(t.mu);
  if (!given) origin = t.marks.empty() ? 0 : t.marks.front().second;
  std::string line = "start times:";
  for (auto& [name, at] : t.marks)
    line += std::string(" ") + name + "=" + std::to_string(static_cast<long>(at - origin + 0.5));
  return line;
}

}  // namespace mv
