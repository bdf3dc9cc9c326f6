#pragma once
// The clock of the dictation windows' timers: the tray's click debounces, the outside-click
// poll, the focus retries, the cursor window's follow period and delayed close. The system's
// steady clock unless a test puts a manual one in its place for the process.

#include "base/clock.h"

namespace murmlet {

Clock window_clock();
void set_window_clock(Clock clock);

}  // namespace murmlet
