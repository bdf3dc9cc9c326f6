#include "base/clock.h"

#include <utility>

#include "base/threads.h"

namespace murmlet {

Clock system_clock() { return SteadyClock{}; }

ManualClock make_manual_clock(Instant start) {
  auto state = std::make_shared<detail::ManualClockState>();
  state->now = start;
  return ManualClock{std::move(state)};
}

Instant now(const Clock& clock) {
  if (const auto* manual = std::get_if<ManualClock>(&clock)) {
    std::lock_guard<std::mutex> guard(manual->state->mutex);
    return manual->state->now;
  }
  return std::chrono::steady_clock::now();
}

void detail::advance_manual_clock(const ManualClock& clock, Duration step) {
  detail::ManualClockState& state = *clock.state;
  std::lock_guard<std::mutex> guard(state.mutex);
  state.now += step;
  // Notifying with the clock's mutex held is what makes the wake-up certain: see
  // ManualWaitLock.
  for (const detail::ManualWaiter& waiter : state.waiters) {
    if (waiter.deadline <= state.now) waiter.wakeup->notify_all();
  }
}

void wait_for_waiters(const ManualClock& clock, std::size_t count) {
  detail::ManualClockState& state = *clock.state;
  std::unique_lock<std::mutex> lock(state.mutex);
  state.waiters_changed.wait(lock, [&] { return state.waiters.size() >= count; });
}

void sleep_for(const Clock& clock, Duration duration) {
  if (std::holds_alternative<SteadyClock>(clock)) {
    std::this_thread::sleep_for(duration);
    return;
  }
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock<std::mutex> lock(mutex);
  wait_until(clock, never_notified, lock, now(clock) + duration, [] { return false; });
}

Result<std::unique_ptr<PeriodicTask>> start_periodic_task(std::string name, Duration interval, Clock clock,
                                                          std::move_only_function<void()> body) {
  std::unique_ptr<PeriodicTask> task(new PeriodicTask());
  // A zero or negative interval would spin; the shortest period any caller wants is far above
  // a millisecond.
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  // The first deadline is taken here, on the starting thread, so a test that advances the
  // clock right after starting the task cannot race the new thread reading the clock.
  Instant first = now(clock) + interval;
  auto thread = spawn_named_thread(std::move(name), [shared = task->shared_.get(), interval, clock = std::move(clock),
                                                     body = std::move(body), next = first]() mutable {
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!wait_until(clock, shared->wakeup, lock, next, [&] { return shared->stopping; })) {
      Instant woke = now(clock);
      lock.unlock();
      body();
      lock.lock();
      next += ((woke - next) / interval + 1) * interval;
    }
  });
  if (!thread) return std::unexpected(thread.error());
  task->thread_ = std::move(*thread);
  return task;
}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::stop() {
  {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wakeup.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace murmlet
