/*
 * Checks the shared resource record's busy counters, the messages that hold back a restart, and
 * the updater's lock. busy_work_reason is tried on local records, while begin_busy_work and
 * restart_block_reason go through the process-wide one behind lock_resource_state. Tests that
 * change the shared record put it back, because later tests read the same counters and flag.
 */
#include "resource_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "updater.h"

namespace murmlet {
namespace {

std::uint64_t running(BusyKind kind) {
  auto state = lock_resource_state().value();
  return state->busy_counters[static_cast<std::size_t>(kind)]->load();
}

TEST(ResourceState, StartsWithNothingRunningAndTenMinuteRetention) {
  ResourceState state = new_resource_state();
  EXPECT_EQ(state.model_retention, 1);
  EXPECT_FALSE(state.active_speech_job || state.active_text_job || state.loaded_speech_model || state.loaded_text_model);
  EXPECT_FALSE(state.restarting_for_update || state.one_stage_mode || state.erase_text_slots);
  for (const BusyCounter& counter : state.busy_counters) EXPECT_EQ(counter->load(), 0U);
  EXPECT_FALSE(busy_work_reason(state));
}

TEST(ResourceState, BusyTokensCountWhileTheyLiveAndMoveBetweenThreads) {
  {
    BusyToken first = begin_busy_work(BusyKind::AiWork).value();
    BusyToken second = begin_busy_work(BusyKind::AiWork).value();
    EXPECT_EQ(running(BusyKind::AiWork), 2U);
    // The token moves into the thread's closure, which is destroyed before join returns, so the
    // count falls from 2 to 1 while first still lives.
    std::thread other([token = std::move(second)] {});
    other.join();
    EXPECT_EQ(running(BusyKind::AiWork), 1U);
  }
  EXPECT_EQ(running(BusyKind::AiWork), 0U);
}

TEST(ResourceState, NoBusyWorkBeginsDuringAnUpdateRestart) {
  // The guard is a temporary that ends with the statement, which leaves the lock free for
  // begin_busy_work.
  lock_resource_state().value()->restarting_for_update = true;
  auto refused = begin_busy_work(BusyKind::Meeting);
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // flag set for later tests.
  lock_resource_state().value()->restarting_for_update = false;

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Murmlet is restarting to install an update.");
  EXPECT_EQ(running(BusyKind::Meeting), 0U);
}

TEST(RestartGuard, NamesTheFirstReasonToWait) {
  struct Case {
    const char* name;
    std::function<void(ResourceState&)> set_up;
    std::optional<std::string> reason;
  };
  auto busy = [](BusyKind kind) {
    // kind is captured by value because the returned setter outlives the call that made it.
    return [kind](ResourceState& s) { s.busy_counters[static_cast<std::size_t>(kind)]->store(1); };
  };
  // Rows with two reasons fix the precedence: the restart flag wins over a dictation count, and
  // dictation wins over meeting. A model that is merely loaded gives no reason to wait.
  const Case cases[] = {
      {"nothing", [](ResourceState&) {}, std::nullopt},
      {"dictation and meeting", [&](ResourceState& s) { busy(BusyKind::Dictation)(s); busy(BusyKind::Meeting)(s); },
       "Wait for dictation to finish."},
      {"meeting", busy(BusyKind::Meeting), "Wait for meeting recording or processing to finish."},
      {"ai", busy(BusyKind::AiWork), "Wait for AI work to finish."},
      {"install", busy(BusyKind::ModelInstallation), "Wait for model installation or removal to finish."},
      {"media", busy(BusyKind::MediaSupport), "Wait for media support or import work to finish."},
      {"restarting over counters", [&](ResourceState& s) { s.restarting_for_update = true; busy(BusyKind::Dictation)(s); },
       "Murmlet is restarting to install an update."},
      {"speech job", [](ResourceState& s) { s.active_speech_job = "moonshine-medium"; }, "Wait for local model work to finish."},
      {"text job", [](ResourceState& s) { s.active_text_job = "lfm2.5-1.2b"; }, "Wait for local model work to finish."},
      {"idle resident model", [](ResourceState& s) { s.loaded_text_model = "lfm2.5-1.2b"; }, std::nullopt},
  };
  for (const Case& c : cases) {
    ResourceState state = new_resource_state();
    c.set_up(state);
    EXPECT_EQ(busy_work_reason(state), c.reason) << c.name;
  }
}

TEST(RestartGuard, IsCautiousWhileAnotherThreadHoldsTheResourceState) {
  EXPECT_FALSE(restart_block_reason());
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    // Waiting on changed gives up only mutex; this guard stays locked until release is set.
    auto guard = lock_resource_state().value();
    std::unique_lock hold(mutex);
    held = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  });
  {
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return held; });
  }
  // release is still false here, so a call that blocked on the record would never return.
  EXPECT_EQ(restart_block_reason(), "Murmlet cannot confirm that background work has finished.");
  {
    std::scoped_lock hold(mutex);
    release = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_FALSE(restart_block_reason());
}

TEST(UpdaterRecord, BrokenLockMakesUpdatesUnavailable) {
  UpdaterMutex record;
  ASSERT_TRUE(lock_update_state(record).has_value());
  try {
    auto guard = lock(record);
    // Unwinding destroys the guard with an exception in flight, which leaves the record broken for
    // the next lock_update_state.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(lock_update_state(record).error().message, "Updates are unavailable. Try again later.");
  EXPECT_EQ(initial_update_status(), (UpdateStatus{"0.28.8", UpdateIdle{}, std::nullopt, false, false}));
}

}  // namespace
}  // namespace murmlet
