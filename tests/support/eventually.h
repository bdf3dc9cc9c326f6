#pragma once
// Waiting in real time for what another thread or process does.

#include <chrono>
#include <thread>

namespace murmlet::testing {

// The bounds of the tests' waits. A bound ends only a wait that has already failed: a wait whose
// condition holds ends as soon as it holds. So the bounds are set for a machine whose every core
// is busy with other work, not for today's machine.
// Another thread of this process: a task, a worker thread, a fake peer of the test's own.
inline constexpr std::chrono::milliseconds kThreadWaitBound = std::chrono::minutes(1);
// A child process, a server or a worker: its start, its readiness, its answer and its end.
inline constexpr std::chrono::milliseconds kProcessWaitBound = std::chrono::minutes(3);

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
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kThreadWaitBound,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const std::chrono::steady_clock clock;
  return poll_until(clock, clock.now() + limit, every, condition);
}

// Whether `condition` stays false for the whole `window`, asked every `every`: for what must not
// happen. A busy machine can only make such a check miss a fault, never fail a sound program.
template <class Condition>
bool stays_false(Condition&& condition, std::chrono::milliseconds window,
                 std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  return !eventually(condition, window, every);
}

}  // namespace murmlet::testing
