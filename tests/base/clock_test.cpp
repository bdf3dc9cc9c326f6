/*
 * Drives sleeps, condition waits and a periodic task by moving a manual clock by hand, so hours of
 * clock time cost no real time. The usual order is to start a thread, wait until the clock counts
 * it as a waiter, then advance or notify, and join before reading results.
 */
#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

#include "base/threads.h"
#include "support/eventually.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepEndsOnlyWhenAdvanceReachesItsDeadline) {
  ManualClock manual = make_manual_clock();
  Instant start = now(manual);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    sleep_for(manual, 5s);
    woke = true;
  });
  // Without this, the advance could come before the sleeper fixes its deadline. It would then aim
  // for 9s, and the join below would hang with the clock at 5s.
  wait_for_waiters(manual, 1);
  advance(manual, 4s);
  // Time for a wrongly woken sleeper to show itself.
  EXPECT_TRUE(testing::stays_false([&] { return woke.load(); }, 20ms)) << "the sleeper woke before its deadline";
  advance(manual, 1s);
  sleeper.join();
  EXPECT_EQ(now(manual) - start, 5s);
}

TEST(ManualClock, WaitEndsWhenThePredicateIsNotifiedWithoutTimeMoving) {
  ManualClock manual = make_manual_clock();
  std::mutex mutex;
  std::condition_variable_any cv;
  bool ready = false;
  bool held = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    held = wait_until(manual, cv, lock, now(manual) + 1h, [&] { return ready; });
  });
  wait_for_waiters(manual, 1);
  {
    // Changing the flag under the mutex keeps the change from slipping between the waiter's check
    // and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> guard(mutex);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(held);
}

TEST(Clock, WaitUntilAnswersAtOnceWhenTheOutcomeIsAlreadyKnown) {
  // No other thread exists to notify or advance, so an actual wait would last an hour on the
  // system clock and forever on the manual one.
  for (const Clock& clock : {system_clock(), Clock(make_manual_clock())}) {
    SCOPED_TRACE(clock.index());
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(wait_until(clock, cv, lock, now(clock) - 1s, [] { return false; }));
    EXPECT_TRUE(wait_until(clock, cv, lock, now(clock) + 1h, [] { return true; }));
    EXPECT_TRUE(lock.owns_lock());
  }
}

TEST(PeriodicTask, RunsOncePerIntervalOnItsNamedThreadAndStopsPromptly) {
  ManualClock manual = make_manual_clock();
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  std::string thread_name;
  std::unique_ptr<PeriodicTask> task = start_periodic_task("device-watcher", 500ms, manual, [&] {
                                         std::lock_guard<std::mutex> guard(mutex);
                                         ++runs;
                                         thread_name = current_thread_name();
                                         changed.notify_all();
                                       }).value();
  // Bounded by real time, so a missing run fails the test instead of hanging it. It accepts more
  // runs than asked for; exact counts are checked separately.
  auto wait_for_runs = [&](int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, testing::kThreadWaitBound, [&] { return runs >= count; });
  };

  for (int run = 1; run <= 3; ++run) {
    advance(manual, 500ms);
    ASSERT_TRUE(wait_for_runs(run));
  }
  EXPECT_EQ(thread_name, "device-watcher");

  // Five intervals at once: one run, then the task waits for the next grid point.
  advance(manual, 2500ms);
  // The clock goes from 1500ms to 4000ms, passing five grid points, yet only run 4 follows. The
  // next is due at 4500ms.
  ASSERT_TRUE(wait_for_runs(4));
  // Once the task waits again, a surplus catch-up run would already have been counted.
  wait_for_waiters(manual, 1);
  {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(runs, 4);
  }

  // The task waits for a deadline that manual time never reaches; stop must not need it.
  task->stop();
  // Reading without the mutex relies on the task making no more runs once stop has returned.
  EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace murmlet
