/*
 * Checks that focus goes back to a remembered application only while that application runs and
 * this process is in front, and that an attempt gives up when the main thread stays busy. The
 * fixture supplies a fake workspace that records activations and a manual clock, so the timed
 * waits pass only when a test advances them.
 */
#include "dictation/focus_return.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <utility>

#include "support/manual_clock_driver.h"
#include "support/window_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr pid_t kOtherApp = 4242;

struct FocusReturn : testing::WindowFixture {};

TEST_F(FocusReturn, RestoreFocusOnlyWhileThisApplicationIsInFront) {
  // Gone: false, and the desktop is never asked to activate it.
  workspace.set_frontmost(::getpid());
  EXPECT_FALSE(restore_previous_focus(app(), kOtherApp));
  EXPECT_TRUE(workspace.activations().empty());

  workspace.set_running(kOtherApp);
  workspace.set_frontmost(999);
  EXPECT_FALSE(restore_previous_focus(app(), kOtherApp));
  workspace.set_frontmost(std::nullopt);
  EXPECT_FALSE(restore_previous_focus(app(), kOtherApp));
  EXPECT_TRUE(workspace.activations().empty());

  workspace.set_frontmost(::getpid());
  EXPECT_TRUE(restore_previous_focus(app(), kOtherApp));
  // The same call made on the main thread itself has to finish too; it is the second of the two
  // activations counted below.
  auto on_main = shell::run_on_main_and_wait(app(), [&] { return restore_previous_focus(app(), kOtherApp); });
  ASSERT_TRUE(on_main.has_value());
  EXPECT_TRUE(*on_main);
  EXPECT_EQ(workspace.activations().size(), 2u);
}

TEST_F(FocusReturn, RestoreFocusGivesUpAfter250MillisecondsOfABusyMainThread) {
  workspace.set_running(kOtherApp);
  workspace.set_frontmost(::getpid());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the main thread until release is set, so the restore below can't get its turn there.
  ASSERT_TRUE(shell::run_on_main(app(), [released] { released.wait(); }).has_value());

  auto restored = std::async(std::launch::async, [this] { return restore_previous_focus(app(), kOtherApp); });
  // The clock may move only once the worker is waiting on it, otherwise the 249 ms would be spent
  // before its wait began.
  testing::wait_for_waiter_due_in(clock.manual, 250ms);
  advance(clock.manual, 249ms);
  EXPECT_NE(restored.wait_for(0ms), std::future_status::ready);
  advance(clock.manual, 1ms);
  EXPECT_FALSE(restored.get());
  release.set_value();
}

TEST_F(FocusReturn, RetriesRestoreThreeTimesWhateverEachGives) {
  workspace.set_running(kOtherApp);
  workspace.set_frontmost(::getpid());
  std::thread retries([this] { restore_previous_focus_with_retries(app(), kOtherApp); });
  // The pauses follow one another, so the attempts come 150, 500 and 1000 ms after the start.
  for (auto [pause, count] : {std::pair{150ms, 1u}, std::pair{350ms, 2u}, std::pair{500ms, 3u}}) {
    // The pause itself, not the bounded wait for the main thread that the previous attempt may
    // still be leaving.
    testing::wait_for_waiter_due_in(clock.manual, pause);
    advance(clock.manual, pause - 1ms);
    EXPECT_EQ(workspace.activations().size(), count - 1);
    advance(clock.manual, 1ms);
    EXPECT_TRUE(eventually([&] { return workspace.activations().size() == count; })) << count;
  }
  retries.join();
}

}  // namespace
}  // namespace murmlet
