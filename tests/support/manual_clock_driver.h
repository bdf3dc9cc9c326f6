#pragma once
// Runs code that waits on a manual clock on a thread of its own and moves the clock forward one
// step at a time, each only once the code is waiting again, until it returns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace murmlet::testing {

struct DrivenRun {
  int steps = 0;          // how many steps the code needed before it returned
  bool finished = false;  // false when it still waited after `max_steps`
};

// Blocks until some wait on `clock` has a deadline still ahead: a waiter that the last step
// woke may not have left the list yet, and must not count as waiting again.
inline void wait_for_pending_waiter(const ManualClock& clock) {
  detail::ManualClockState& state = *clock.state;
  std::unique_lock lock(state.mutex);
  state.waiters_changed.wait(lock, [&] {
    for (const detail::ManualWaiter& waiter : state.waiters) {
      if (waiter.deadline > state.now) return true;
    }
    return false;
  });
}

// Blocks until some wait on `clock` is due exactly `delay` from now: the wait that a sleep or a
// bounded wait of that length has just begun, told apart from other waits on the same clock.
inline void wait_for_waiter_due_in(const ManualClock& clock, Duration delay) {
  detail::ManualClockState& state = *clock.state;
  std::unique_lock lock(state.mutex);
  state.waiters_changed.wait(lock, [&] {
    for (const detail::ManualWaiter& waiter : state.waiters) {
      if (waiter.deadline == state.now + delay) return true;
    }
    return false;
  });
}

// `body` must wait only on `clock`. When it returns, its thread waits on the clock until
// released, so that the driver's wait for a waiter always ends.
inline DrivenRun drive_manual_clock(const ManualClock& clock, Duration step, int max_steps,
                                    std::function<void()> body) {
  std::atomic<bool> done = false;
  std::mutex mutex;
  std::condition_variable_any parked;
  bool released = false;
  std::thread runner([&] {
    body();
    done = true;
    std::unique_lock lock(mutex);
    wait_until(clock, parked, lock, now(clock) + std::chrono::hours(24 * 365), [&] { return released; });
  });
  DrivenRun run;
  while (true) {
    wait_for_pending_waiter(clock);
    if (done) {
      run.finished = true;
      break;
    }
    if (run.steps == max_steps) break;
    advance(clock, step);
    ++run.steps;
  }
  // An unfinished body runs out its own waits.
  while (!done) {
    advance(clock, step);
    std::this_thread::yield();
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  parked.notify_all();
  runner.join();
  return run;
}

}  // namespace murmlet::testing
