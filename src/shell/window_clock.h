#pragma once
// The clock of the dictation windows' timers: the tray's click debounces, the outside-click
// poll, the focus retries, the cursor window's follow period and delayed close. The system's
// steady clock unless a test puts a manual one in its place for the process.

#include "base/clock.h"
#include "base/process_slot.h"

namespace murmlet {

ProcessSlot<Clock>& window_clock_slot();
Clock window_clock();

}  // namespace murmlet
