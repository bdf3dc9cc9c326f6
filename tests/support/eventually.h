#pragma once
// Waiting in real time, briefly, for what another thread or process does.

#include <chrono>
#include <thread>

namespace murmlet::testing {

// Whether `predicate` holds by `deadline` of `clock`, asked every `interval` and once more at the
// deadline. The deadline, not a count of turns, bounds the wait: on a busy machine a turn takes
// longer than its interval, and a count would stretch the wait or cut it short unpredictably.
template <class Clock, class Predicate>
bool poll_until(const Clock& clock, typename Clock::time_point deadline, std::chrono::nanoseconds interval,
                Predicate&& predicate) {
  while (clock.now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(interval);
  }
  return static_cast<bool>(predicate());
}

// Whether `condition` holds within `limit` from now, asked every `every` and once more at the end.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const std::chrono::steady_clock clock;
  return poll_until(clock, clock.now() + limit, every, condition);
}

}  // namespace murmlet::testing
