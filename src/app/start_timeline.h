// Where a start's time goes: named steady-clock marks from the start of the
// process to the first page's load, reported as one line of the diagnostic
// log. Off unless the environment variable MORVANE_START_TIMES is set, so an
// ordinary start pays one flag test per mark.
#pragma once

#include <string>

namespace mv {

// True when MORVANE_START_TIMES is set (read once).
bool startTimesOn();

// Records `what` (a string literal) at the current time; only the first mark
// of each name counts. Any thread; does nothing when off.
void startMark(const char* what);

// "start times: main=3 gtk=41 ..." with each mark in milliseconds since the
// origin, in the order they were taken; "" when off. The origin is the value
// of MORVANE_START_TIMES when it is a steady-clock time in milliseconds (a
// benchmark passes the moment it started the process), otherwise the first
// mark.
std::string startTimesLine();

}  // namespace mv
