/*
 * Holds the process-wide clock slot, which starts out with the system clock.
 */
#include "shell/window_clock.h"

#include <mutex>
#include <utility>

namespace murmlet {

ProcessSlot<Clock>& window_clock_slot() {
  static ProcessSlot<Clock> slot{system_clock()};
  return slot;
}

Clock window_clock() { return window_clock_slot().get(); }

}  // namespace murmlet
