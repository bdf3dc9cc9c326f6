/*
 * Checks a mutex for coroutines, where a waiter suspends instead of blocking its thread. The lock
 * is held through a `Guard` that can be moved, released early or left to its destructor. The tests
 * cover turns among several tasks on one thread, `try_lock` while the lock is held, and a waiter
 * destroyed before it could resume.
 */
#include "shell/async_mutex.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace murmlet::shell {
namespace {

// Posting puts the rest of the task at the back of the queue, so other ready tasks run first.
asio::awaitable<void> yield_once() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// The mutex and the log must outlive the task. The guard is released when the coroutine ends,
// after the `out` entry, so a correct lock never lets two holders' entries interleave.
asio::awaitable<void> hold_for_a_while(AsyncMutex& mutex, std::vector<std::string>& log, std::string name) {
  AsyncMutex::Guard held = co_await mutex.lock();
  log.push_back(name + " in");
  for (int i = 0; i < 3; ++i) co_await yield_once();
  log.push_back(name + " out");
}

TEST(AsyncMutex, WaitersTakeTurnsInOrderWithoutHoldingUpTheThread) {
  // One thread: a waiter that blocked it would never let the holder finish.
  asio::io_context context;
  AsyncMutex mutex;
  std::vector<std::string> log;
  asio::co_spawn(context, hold_for_a_while(mutex, log, "first"), asio::detached);
  asio::co_spawn(context, hold_for_a_while(mutex, log, "second"), asio::detached);
  asio::co_spawn(context, hold_for_a_while(mutex, log, "third"), asio::detached);
  context.run();
  EXPECT_EQ(log,
            (std::vector<std::string>{"first in", "first out", "second in", "second out", "third in", "third out"}));
  EXPECT_TRUE(mutex.try_lock().holds());
}

TEST(AsyncMutex, TryLockRefusesWhileHeldAndAReleasedGuardFreesIt) {
  AsyncMutex mutex;
  AsyncMutex::Guard held = mutex.try_lock();
  ASSERT_TRUE(held.holds());
  EXPECT_FALSE(mutex.try_lock().holds());
  AsyncMutex::Guard moved = std::move(held);
  // A moved-from guard holds nothing, so destroying it does not release the lock a second time.
  EXPECT_FALSE(held.holds());
  EXPECT_FALSE(mutex.try_lock().holds());
  moved.release();
  EXPECT_TRUE(mutex.try_lock().holds());
}

TEST(AsyncMutex, AWaiterWhoseTaskIsDroppedPassesTheLockOn) {
  AsyncMutex mutex;
  AsyncMutex::Guard held = mutex.try_lock();
  bool resumed = false;
  {
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          AsyncMutex::Guard mine = co_await mutex.lock();
          resumed = true;
        },
        asio::detached);
    // `poll` runs what is ready and returns, where `run` would block on outstanding work.
    context.poll();  // the task now waits for the lock
    // The lock is handed to the waiter, but its run is over: the context goes with the task.
    held.release();
  }
  EXPECT_FALSE(resumed);
  // This succeeds only if destroying the suspended task gave back the lock it had been handed.
  EXPECT_TRUE(mutex.try_lock().holds());
}

}  // namespace
}  // namespace murmlet::shell
