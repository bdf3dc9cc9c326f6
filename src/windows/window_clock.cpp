/*
 * Keeps one process-wide clock behind a mutex and hands out copies, so a replacement reaches only
 * callers that ask again afterwards.
 */
#include "windows/window_clock.h"

#include <mutex>
#include <utility>

namespace murmlet {

namespace {
std::mutex clock_mutex;
Clock& selected_clock() {
  static Clock clock = system_clock();
  return clock;
}
}  // namespace

Clock window_clock() {
  std::scoped_lock hold(clock_mutex);
  return selected_clock();
}

void set_window_clock(Clock clock) {
  std::scoped_lock hold(clock_mutex);
  selected_clock() = std::move(clock);
}

}  // namespace murmlet
