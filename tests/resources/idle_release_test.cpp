/*
 * Checks when resident models are let go: by the periodic cycle once they have been idle long
 * enough, or at once when an admission asks. The text model is stopped directly, through a real
 * child process in the runtime slot, while the speech model is only flagged for release. The tests
 * share the process-wide resource record, runtime slot and hook slots, so each one that touches
 * them starts with a FreshResourceState. Time comes from fixed instants or a manual clock, so that
 * no test waits out a real idle period.
 */
#include "resources/idle_release.h"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "base/threads.h"
#include "resources/resource_state.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::FreshResourceState;

// Puts a `sleep 60` stand-in server for `model` in the slot; its process id.
pid_t seat_stand_in_server(const std::string& model) {
  auto child = platform::spawn_child({.program = "sleep", .arguments = {"60"}});
  EXPECT_TRUE(child.has_value());
  // The pid is read before the child is moved into the slot, which owns it from then on.
  const pid_t pid = child->pid;
  lock_text_runtime().value()->emplace(TextRuntime{.model_id = model, .process = std::move(*child)});
  return pid;
}

// Holds the text runtime slot on another thread, as a cleanup job does, until the object goes.
struct SlotHeldByAJob {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool done = false;
  std::thread job;

  // Returns only once the job thread has the slot, so code after the construction is sure to find
  // it taken.
  SlotHeldByAJob() {
    job = std::thread([this] {
      auto slot = lock_text_runtime().value();
      std::unique_lock hold(mutex);
      held = true;
      changed.notify_all();
      // The wait releases mutex but not slot, which stays locked until done is set.
      changed.wait(hold, [&] { return done; });
    });
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return held; });
  }
  // Setting done under the mutex keeps the job from missing it between its check and its wait.
  // After join the slot is free again.
  ~SlotHeldByAJob() {
    {
      std::scoped_lock hold(mutex);
      done = true;
    }
    changed.notify_all();
    job.join();
  }
};

TEST(IdleRelease, RetentionDecidesWhenAModelIsDue) {
  const Instant now = Instant{} + 100h;
  struct Case {
    std::uint8_t code;
    std::optional<Duration> idle_for;
    bool due;
  };
  // Code 0 is due at once, even with no idle time. Code 1 is due from 600 seconds and code 2 from
  // 1800, both limits included, so 599.999 seconds is still too early. Codes 3 and 7 are not due
  // even after 1000 hours. For codes 1 and 2 a missing idle time means not due.
  const Case cases[] = {
      {0, std::nullopt, true},  {0, 0s, true},
      {1, std::nullopt, false}, {1, 599s, false},
      {1, 599s + 999ms, false}, {1, 600s, true},
      {2, 1799s, false},        {2, 1800s, true},
      {2, std::nullopt, false}, {3, 1000h, false},
      {7, 1000h, false},        {1, -5s, false},  // an idle time ahead of the clock is not old
  };
  for (const Case& c : cases) {
    std::optional<Instant> since;
    // An idle time of -5s puts since five seconds after now.
    if (c.idle_for) since = now - *c.idle_for;
    EXPECT_EQ(model_due_for_release(c.code, since, now), c.due)
        << int(c.code) << " after " << (c.idle_for ? c.idle_for->count() : -1);
  }
}

TEST(IdleRelease, ACycleReleasesWhatIsDueAndNothingWhileAJobRuns) {
  const Instant now = Instant{} + 100h;
  struct Case {
    const char* name;
    std::function<void(ResourceState&)> set_up;
    bool seat_server;
    bool hold_slot;
    bool text_cleared;
    bool server_stopped;
    bool speech_requested;
  };
  // Builds a setter that gives both models the same idle time. It copies code and idle, since they
  // are gone by the time the setter runs.
  auto resident = [now](std::uint8_t code, Duration idle) {
    return [=](ResourceState& s) {
      s.model_retention = code;
      s.loaded_text_model = "lfm2.5-1.2b";
      s.text_idle_since = now - idle;
      s.loaded_speech_model = "whisper-small";
      s.speech_idle_since = now - idle;
    };
  };
  const Case cases[] = {
      {"ten minutes, idle for ten", resident(1, 600s), true, false, true, true, true},
      {"ten minutes, idle for nine", resident(1, 540s), true, false, false, false, false},
      {"at exit", resident(3, 1000h), true, false, false, false, false},
      {"immediately, without idle times",
       [](ResourceState& s) {
         s.model_retention = 0;
         s.loaded_text_model = "lfm2.5-1.2b";
         s.loaded_speech_model = "whisper-small";
       },
       true, false, true, true, true},
      {"a speech job runs",
       [&](ResourceState& s) {
         // Code 0 and 1000 idle hours would make both models due, so only the running job can hold
         // them back.
         resident(0, 1000h)(s);
         s.active_speech_job = "whisper-small";
       },
       true, false, false, false, false},
      {"a text job runs",
       [&](ResourceState& s) {
         resident(0, 1000h)(s);
         s.active_text_job = "lfm2.5-2.6b";
       },
       true, false, false, false, false},
      {"a job holds the slot: the server stays, the model counts as gone", resident(1, 3600s), true, true, true, false,
       true},
      {"no server in the slot", resident(2, 1800s), false, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshResourceState fresh;
    // The guard ends with this statement; the cycle below needs the record's lock itself.
    c.set_up(*lock_resource_state().value());
    const pid_t pid = c.seat_server ? seat_stand_in_server("lfm2.5-1.2b") : -1;
    {
      // Scoped so that the slot is given back before the results are read.
      std::optional<SlotHeldByAJob> job;
      if (c.hold_slot) job.emplace();
      run_idle_release_cycle(now);
    }
    ResourceState after = testing::resource_state_snapshot();
    EXPECT_EQ(!after.loaded_text_model, c.text_cleared);
    EXPECT_EQ(after.speech_release_requested, c.speech_requested);
    EXPECT_TRUE(after.loaded_speech_model);  // the dictation session unloads it, not the loop
    if (c.seat_server) {
      // Checked apart from the record, because the two can differ: with the slot held, the cycle
      // clears loaded_text_model but the server lives on.
      EXPECT_EQ(testing::process_gone(pid), c.server_stopped);
    }
  }
}

TEST(IdleRelease, ThePunctuationWorkerIsAskedEveryCycleWithTheRetentionCode) {
  FreshResourceState fresh;
  std::vector<std::uint8_t> codes;
  // The first member, left empty here, is the immediate release; the second receives the retention
  // code on each cycle.
  punctuation_release_slot().replace({{}, [&](std::uint8_t code) { codes.push_back(code); }});
  lock_resource_state().value()->active_speech_job = "whisper-small";  // even while a job runs
  run_idle_release_cycle(Instant{});
  ASSERT_EQ(codes.size(), 1U);
  EXPECT_EQ(codes[0], model_retention_code());
}

TEST(IdleRelease, TheResourceIdleThreadLooksEveryPeriod) {
  FreshResourceState fresh;
  ManualClock manual = make_manual_clock();
  {
    auto state = lock_resource_state().value();
    state->loaded_text_model = "lfm2.5-1.2b";
    // Idle time starts at the manual clock's present, so the advances below add up to it exactly.
    state->text_idle_since = now(manual);
  }
  const pid_t pid = seat_stand_in_server("lfm2.5-1.2b");

  std::mutex mutex;
  std::condition_variable looked;
  int cycles = 0;
  std::string thread_name;
  // Runs on the idle thread, hence the mutex around the count and the name that the test thread
  // reads.
  punctuation_release_slot().replace({{}, [&](std::uint8_t) {
                                        std::scoped_lock hold(mutex);
                                        ++cycles;
                                        thread_name = std::string(current_thread_name());
                                        looked.notify_all();
                                      }});
  auto wait_for_cycles = [&](int count) {
    std::unique_lock hold(mutex);
    return looked.wait_for(hold, testing::kThreadWaitBound, [&] { return cycles >= count; });
  };

  // Declared after the mutex, counter and name its callback uses, so an early return destroys the
  // task before them.
  std::unique_ptr<PeriodicTask> task = start_idle_release(manual, kIdleReleasePeriod).value();
  // The thread must be waiting on the clock before time moves, or the advance could pass it by.
  wait_for_waiters(manual, 1);
  advance(manual, 14s);
  advance(manual, 1s);
  ASSERT_TRUE(wait_for_cycles(1));
  EXPECT_EQ(thread_name, "resource-idle");
  EXPECT_TRUE(testing::resource_state_snapshot().loaded_text_model);  // 15 seconds idle

  testing::wait_for_pending_waiter(manual);
  // 15 + 585 seconds reaches the 600 at which the default retention makes the model due.
  advance(manual, 585s);  // 600 seconds idle at this look
  ASSERT_TRUE(wait_for_cycles(2));
  // The count rises inside a cycle that may not be over, so the task is stopped before the result
  // is read.
  task->stop();
  EXPECT_FALSE(testing::resource_state_snapshot().loaded_text_model);
  EXPECT_TRUE(testing::process_gone(pid));
}

TEST(IdleRelease, AdmissionsReleaseAsksAndStopsWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(ResourceState&)> set_up;
    bool hold_slot;
    bool text_cleared;
    bool speech_requested;
  };
  auto resident = [](ResourceState& s) {
    s.loaded_text_model = "lfm2.5-1.2b";
    s.loaded_speech_model = "whisper-small";
    // With code 3 and no idle times the periodic cycle would release nothing, so a release here
    // comes from the direct request.
    s.model_retention = 3;  // retention does not matter here
  };
  const Case cases[] = {
      {"idle models", resident, false, true, true},
      {"a job is active",
       [&](ResourceState& s) {
         resident(s);
         s.active_text_job = "lfm2.5-1.2b";
       },
       false, false, false},
      {"a job holds the slot", resident, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshResourceState fresh;
    bool lock_was_free = false;
    int punctuation_releases = 0;
    punctuation_release_slot().replace({[&] {
                                          ++punctuation_releases;
                                          // Records whether the hook is called with the resource
                                          // lock free, as it must be if the hook takes that lock.
                                          lock_was_free = try_lock_resource_state().has_value();
                                          return true;
                                        },
                                        {}});
    c.set_up(*lock_resource_state().value());
    const pid_t pid = seat_stand_in_server("lfm2.5-1.2b");
    {
      std::optional<SlotHeldByAJob> job;
      // The job lets go only at the end of this block, so release_idle_models must return without
      // waiting for the slot.
      if (c.hold_slot) job.emplace();
      release_idle_models();
    }
    EXPECT_EQ(punctuation_releases, 1);
    EXPECT_TRUE(lock_was_free);
    ResourceState after = testing::resource_state_snapshot();
    // With the slot held the model stays on record here, unlike in the periodic cycle, which
    // clears it.
    EXPECT_EQ(!after.loaded_text_model, c.text_cleared);
    EXPECT_EQ(testing::process_gone(pid), c.text_cleared);
    EXPECT_EQ(after.speech_release_requested, c.speech_requested);
    EXPECT_EQ(speech_release_pending(), c.speech_requested);
  }
}

TEST(IdleRelease, WaitingForTheReleaseGivesUpAfterASecond) {
  FreshResourceState fresh;
  ManualClock manual = make_manual_clock();
  // Puts the wait below on the manual clock.
  resource_clock_slot().replace(manual);

  testing::DrivenRun nothing_pending =
      testing::drive_manual_clock(manual, 20ms, 100, [] { wait_for_inference_release(); });
  EXPECT_TRUE(nothing_pending.finished);
  // With no release pending the call returns before the clock has to move.
  EXPECT_EQ(nothing_pending.steps, 0);

  lock_resource_state().value()->speech_release_requested = true;
  testing::DrivenRun nobody_unloads =
      testing::drive_manual_clock(manual, 20ms, 100, [] { wait_for_inference_release(); });
  EXPECT_TRUE(nobody_unloads.finished);
  // The flag is never cleared here, so the wait runs to its limit: 50 steps of 20 ms make one
  // second.
  EXPECT_EQ(nobody_unloads.steps, 50);
}

}  // namespace
}  // namespace murmlet
