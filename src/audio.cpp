/*
 * Records when a capture stopped, as elapsed time plus one so that zero can mean "not recorded".
 */
#include "audio.h"

#include <limits>

namespace murmlet {

std::uint64_t record_capture_stop_time(CaptureShared& shared, Duration elapsed) {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  std::uint64_t value = nanoseconds < 0 ? 1 : static_cast<std::uint64_t>(nanoseconds);
  if (value != std::numeric_limits<std::uint64_t>::max()) ++value;  // saturating
  std::uint64_t expected = 0;
  // Only the first stop is stored; later calls get that earlier value back.
  if (shared.stop_time.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) return value;
  return expected;
}

void mark_capture_stopped(const CaptureControl& control, const Clock& clock) {
  if (control.start) record_capture_stop_time(*control.shared, now(clock) - *control.start);
  // Set after the time, so a reader that acquires the flag also sees it.
  control.stop_flag->store(true, std::memory_order_release);
}

}  // namespace murmlet
