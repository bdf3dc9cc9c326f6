#pragma once
// Injectable monotonic time.
//
// Every piece of code that waits, times out or runs on an interval takes a `Clock`: either the
// system's steady clock or a manual clock that tests move forward with `advance`. A waiter on
// a manual clock needs no real time to pass: `advance` wakes every waiter whose deadline it
// reaches, at once.
//
//   ManualClock manual = make_manual_clock();
//   Clock clock = manual;                      // the code under test keeps this copy
//   ... a worker calls wait_until(clock, cv, lock, now(clock) + 30s, pred) ...
//   wait_for_waiters(manual, 1);               // the worker is waiting
//   advance(manual, 30s);                      // its deadline passes now

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "base/result.h"

namespace murmlet {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

namespace detail {

// One wait in progress on a manual clock: the condition variable to notify once `deadline`
// has been reached.
struct ManualWaiter {
  Instant deadline;
  std::condition_variable_any* wakeup = nullptr;
};

struct ManualClockState {
  std::mutex mutex;
  Instant now;
  std::list<ManualWaiter> waiters;
  std::condition_variable waiters_changed;  // for wait_for_waiters
};

}  // namespace detail

// The system's steady clock.
struct SteadyClock {};

// Time that moves only when a test calls `advance`. Copies share the same time.
struct ManualClock {
  std::shared_ptr<detail::ManualClockState> state;
};

using Clock = std::variant<SteadyClock, ManualClock>;

Clock system_clock();

// A manual clock reading `start`; the default is far from the steady clock's epoch so that
// `now - interval` never underflows in code that looks back.
ManualClock make_manual_clock(Instant start = Instant{} + std::chrono::hours(24));

Instant now(const Clock& clock);

namespace detail {
void advance_manual_clock(const ManualClock& clock, Duration step);
}

// Moves manual time forward and wakes every waiter whose deadline is reached. Templates on the
// unit, for both constnesses, because std::advance, found through the std::chrono argument,
// would otherwise be the better match for a call such as `advance(manual, 30s)`.
template <class Rep, class Period>
void advance(ManualClock& clock, std::chrono::duration<Rep, Period> step) {
  detail::advance_manual_clock(clock, std::chrono::duration_cast<Duration>(step));
}
template <class Rep, class Period>
void advance(const ManualClock& clock, std::chrono::duration<Rep, Period> step) {
  detail::advance_manual_clock(clock, std::chrono::duration_cast<Duration>(step));
}

// Blocks (in real time) until at least `count` waits are in progress on the manual clock, so
// a test can advance time knowing its worker has already computed its deadline.
void wait_for_waiters(const ManualClock& clock, std::size_t count);

// Sleeps until `now(clock) + duration`.
void sleep_for(const Clock& clock, Duration duration);

namespace detail {

// Presents the caller's lock and the manual clock's mutex to condition_variable_any::wait as
// one lock. The wait unlocks it only after taking the condition variable's own mutex, and
// `advance` notifies while holding the clock's mutex, so an advance that lands between the
// deadline check and the start of the wait still wakes the waiter. Relocking takes only the
// caller's lock: the clock's mutex is not held while the predicate runs, so a predicate may
// read the clock.
template <class Lock>
struct ManualWaitLock {
  Lock& outer;
  std::unique_lock<std::mutex>& clock_lock;

  void unlock() {
    clock_lock.unlock();
    outer.unlock();
  }
  void lock() { outer.lock(); }
};

template <class Lock, class Predicate>
bool wait_until_manual(ManualClockState& state, std::condition_variable_any& cv, Lock& lock, Instant deadline,
                       Predicate& predicate) {
  std::unique_lock<std::mutex> clock_lock(state.mutex, std::defer_lock);
  std::list<ManualWaiter>::iterator registration = state.waiters.end();
  // Unregisters on every way out. Runs with the caller's lock held, the same order (caller's
  // lock, then clock's mutex) as the waits below.
  auto unregister = [&] {
    if (registration == state.waiters.end()) return;
    if (!clock_lock.owns_lock()) clock_lock.lock();
    state.waiters.erase(registration);
    registration = state.waiters.end();
    clock_lock.unlock();
    state.waiters_changed.notify_all();
  };
  struct Unregister {
    decltype(unregister)& run;
    ~Unregister() { run(); }
  } unregister_on_exit{unregister};

  while (!predicate()) {
    clock_lock.lock();
    if (state.now >= deadline) {
      clock_lock.unlock();
      return false;
    }
    if (registration == state.waiters.end()) {
      registration = state.waiters.insert(state.waiters.end(), ManualWaiter{deadline, &cv});
      state.waiters_changed.notify_all();
    }
    ManualWaitLock<Lock> both{lock, clock_lock};
    cv.wait(both);
  }
  return true;
}

}  // namespace detail

// Waits on `cv` with `lock` held (as condition_variable_any::wait_until does) until
// `predicate` holds or the clock reaches `deadline`; returns whether the predicate held.
template <class Lock, class Predicate>
bool wait_until(const Clock& clock, std::condition_variable_any& cv, Lock& lock, Instant deadline,
                Predicate predicate) {
  if (const auto* manual = std::get_if<ManualClock>(&clock)) {
    return detail::wait_until_manual(*manual->state, cv, lock, deadline, predicate);
  }
  return cv.wait_until(lock, deadline, predicate);
}

// Runs `body` every `interval` on a thread of its own, the first run one interval after the
// start, until stop() or destruction, which join the thread. Runs keep to the grid of start
// plus whole intervals; when several grid points have passed by the time the thread wakes (a
// long run, a suspended machine, a big manual step), they are collapsed into a single run.
class PeriodicTask;
// Fails with the system's text, without running `body`, when its thread cannot be started.
Result<std::unique_ptr<PeriodicTask>> start_periodic_task(std::string name, Duration interval, Clock clock,
                                                          std::move_only_function<void()> body);

class PeriodicTask {
 public:
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask();

  // Stops the runs and joins the thread; a run in progress finishes first. Idempotent.
  // Must not be called from the body.
  void stop();

 private:
  friend Result<std::unique_ptr<PeriodicTask>> start_periodic_task(std::string name, Duration interval, Clock clock,
                                                                   std::move_only_function<void()> body);
  PeriodicTask() = default;

  struct Shared {
    std::mutex mutex;
    std::condition_variable_any wakeup;
    bool stopping = false;
  };
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
  std::thread thread_;
};

}  // namespace murmlet
