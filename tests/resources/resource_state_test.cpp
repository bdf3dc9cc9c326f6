/*
 * Exercises the shared record of running jobs, resident models, reserved memory, idle times and
 * busy counters, and the answers other code draws from it. Tests of the shared record write fields
 * under its lock, call a transition or a probe, and compare a snapshot or the answer; where idle
 * times or waits matter, a manual clock stands in for the real one. Rules that take the record as
 * an argument are tested on a local one, without the lock. Locks that are held elsewhere or
 * poisoned get tests of their own, because callers then have to receive a cautious answer instead
 * of hanging or failing.
 */
#include "resources/resource_state.h"

#include <dirent.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "install/install_state.h"
#include "resources/idle_release.h"
#include "resources/model_admission.h"
#include "setup/updater.h"
#include "store/settings.h"
#include "support/child_routines.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/program_run.h"
#include "support/thread_observation.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

using testing::FreshResourceState;

// The enum value serves as the index into the counter array. The guard lives until the value has
// been read and is gone when the caller continues.
std::uint64_t running(BusyKind kind) {
  auto state = lock_resource_state().value();
  return state->busy_counters[static_cast<std::size_t>(kind)]->load();
}

// Holds the resource-state lock on another thread until the object goes.
struct HeldElsewhere {
  // Guards both flags; the one condition variable carries the signal in both directions, `held` to
  // the constructor and `release` to the holder thread.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread holder;

  // Returns only after the other thread has reported the lock as taken, so whatever follows the
  // declaration is sure to meet a held lock.
  HeldElsewhere() {
    holder = std::thread([this] {
      auto guard = lock_resource_state().value();
      std::unique_lock hold(mutex);
      held = true;
      changed.notify_all();
      // Waiting lets go of `mutex`, so the constructor can see `held` and the destructor can set
      // `release`. The resource-state guard stays alive throughout and is dropped only when the
      // thread function ends.
      changed.wait(hold, [&] { return release; });
    });
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return held; });
  }
  ~HeldElsewhere() {
    {
      // The flag changes under the mutex so that the holder cannot miss the wake-up between
      // testing it and going to sleep. After the join the resource-state lock is free again.
      std::scoped_lock hold(mutex);
      release = true;
    }
    changed.notify_all();
    holder.join();
  }
};

TEST(ResourceState, StartsWithNothingRunningAndTenMinuteRetention) {
  ResourceState state = new_resource_state();
  // Code 1 is the ten-minute setting; the table in the settings test below pairs each code with
  // its setting.
  EXPECT_EQ(state.model_retention, 1);
  EXPECT_FALSE(state.active_speech_job || state.active_text_job || state.loaded_speech_model ||
               state.loaded_text_model);
  EXPECT_FALSE(state.restarting_for_update || state.one_stage_mode || state.erase_text_slots);
  for (const BusyCounter& counter : state.busy_counters) EXPECT_EQ(counter->load(), 0U);
  EXPECT_FALSE(busy_work_reason(state));
}

TEST(ResourceState, BusyTokensCountWhileTheyLiveAndMoveBetweenThreads) {
  FreshResourceState fresh;
  {
    BusyToken first = begin_busy_work(BusyKind::AiWork).value();
    BusyToken second = begin_busy_work(BusyKind::AiWork).value();
    EXPECT_EQ(running(BusyKind::AiWork), 2U);
    // The token moves into the thread's closure and dies with it, so the count falls from 2 to 1
    // while `first` lives on. The moved-from `second` is still in scope but must not count down
    // again: the unsigned counter would then wrap below zero instead of ending at 0.
    std::thread other([token = std::move(second)] {});
    other.join();
    EXPECT_EQ(running(BusyKind::AiWork), 1U);
  }
  EXPECT_EQ(running(BusyKind::AiWork), 0U);
}

TEST(ResourceState, NoBusyWorkBeginsDuringAnUpdateRestart) {
  FreshResourceState fresh;
  // The guard is a temporary that goes at the semicolon, so the next call finds the lock free.
  lock_resource_state().value()->restarting_for_update = true;
  auto refused = begin_busy_work(BusyKind::Meeting);
  // Cleared before the checks, because a failing ASSERT returns at once and would leave the flag
  // set.
  lock_resource_state().value()->restarting_for_update = false;

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Murmlet is restarting to install an update.");
  // A refused start must leave no count behind, since a nonzero counter gives a reason to hold
  // back a restart.
  EXPECT_EQ(running(BusyKind::Meeting), 0U);
}

TEST(ResourceState, SettingsReachTheRecordAndStartOneIdleReleaseThread) {
  FreshResourceState fresh;
  struct Case {
    ModelRetention retention;
    MemoryMode memory;
    bool do_not_save;
    std::uint8_t code;
  };
  // The codes run 0, 2, 3, 1 from a starting value of 1, so each row has to change the record to
  // pass; a call that did nothing would fail on the first row.
  const Case cases[] = {
      {ModelRetention::Immediately, MemoryMode::Sequential, true, 0},
      {ModelRetention::ThirtyMinutes, MemoryMode::Overlap, false, 2},
      {ModelRetention::Exit, MemoryMode::Sequential, false, 3},
      {ModelRetention::TenMinutes, MemoryMode::Overlap, true, 1},
  };
  for (const Case& c : cases) {
    Settings settings = default_settings();
    settings.model_retention = c.retention;
    settings.memory_mode = c.memory;
    settings.do_not_save_dictations = c.do_not_save;
    apply_resource_settings(settings);
    ResourceState state = testing::resource_state_snapshot();
    EXPECT_EQ(state.model_retention, c.code);
    EXPECT_EQ(model_retention_code(), c.code);
    // The memory mode decides one-stage operation on its own. Not saving dictations has two
    // effects: text slots are erased, and worker crash dumps are switched off.
    EXPECT_EQ(state.one_stage_mode, c.memory == MemoryMode::Sequential);
    EXPECT_EQ(state.erase_text_slots, c.do_not_save);
    EXPECT_EQ(worker_crash_dumps_enabled(), !c.do_not_save);
    EXPECT_EQ(is_one_stage_mode(), c.memory == MemoryMode::Sequential);
    EXPECT_EQ(should_erase_text_slots(), c.do_not_save);
  }
  EXPECT_TRUE(idle_release_thread_running());
  // Settings were applied four times by now, yet only one thread may exist.
  EXPECT_EQ(testing::threads_named_soon("resource-idle", 1), 1);

  // Stopped, it stays stopped: the thread is started once per process.
  stop_idle_release_thread();
  EXPECT_EQ(testing::threads_named_soon("resource-idle", 0), 0);
  apply_resource_settings(default_settings());
  EXPECT_FALSE(idle_release_thread_running());
}

TEST(ResourceState, TransitionsOfTheSpeechAndTextSides) {
  FreshResourceState fresh;
  ManualClock manual = make_manual_clock();
  // The clock has to be replaced before the first transition, so that idle times are stamped from
  // it. It is not advanced in this test, which lets the stamps be compared for equality.
  resource_clock_slot().replace(manual);

  {
    auto state = lock_resource_state().value();
    state->active_speech_job = "whisper-small";
    state->pending_speech_load = "whisper-small";
    state->speech_reserved_ram = 5;
    state->speech_reserved_vram = 6;
    state->loaded_speech_model = "whisper-small";
    state->loaded_text_model = "lfm2.5-1.2b";
    state->pending_text_load = "lfm2.5-1.2b";
    state->text_reserved_ram = 7;
    state->text_idle_since = now(manual);
  }
  end_speech_job();
  ResourceState ended = testing::resource_state_snapshot();
  EXPECT_FALSE(ended.active_speech_job || ended.pending_speech_load);
  EXPECT_EQ(ended.speech_reserved_ram + ended.speech_reserved_vram, 0U);
  EXPECT_EQ(ended.speech_idle_since, now(manual));
  // Ending a job drops the job, its pending load and its reservation, but the model stays in
  // memory and its idle time starts.
  EXPECT_EQ(ended.loaded_speech_model, "whisper-small");
  EXPECT_EQ(ended.generation, 1U);

  request_speech_model_release();
  EXPECT_TRUE(testing::resource_state_snapshot().speech_release_requested);
  // Use withdraws the release request made just before and stops the idle clock, but only for the
  // side named.
  mark_model_in_use(InferenceSide::Speech);
  ResourceState in_use = testing::resource_state_snapshot();
  EXPECT_FALSE(in_use.speech_release_requested || in_use.speech_idle_since);
  EXPECT_TRUE(in_use.text_idle_since);  // the other side's clock runs on
  EXPECT_EQ(in_use.generation, 2U);
  mark_model_in_use(InferenceSide::Text);
  EXPECT_FALSE(testing::resource_state_snapshot().text_idle_since);

  forget_local_text_model();
  ResourceState forgotten = testing::resource_state_snapshot();
  EXPECT_FALSE(forgotten.loaded_text_model || forgotten.pending_text_load || forgotten.text_idle_since);
  EXPECT_EQ(forgotten.text_reserved_ram, 0U);
  // The generation goes to 1 when the job ends, to 2 and 3 with the two marks of use, and to 4
  // here. The release request in between did not move it.
  EXPECT_EQ(forgotten.generation, 4U);

  // Without a resident speech model a release request changes nothing.
  lock_resource_state().value()->loaded_speech_model.reset();
  request_speech_model_release();
  EXPECT_FALSE(testing::resource_state_snapshot().speech_release_requested);
  EXPECT_EQ(read_resource_generation(), 4U);
}

TEST(ResourceState, TheDictationsResidentSpeechModel) {
  FreshResourceState fresh;
  ManualClock manual = make_manual_clock();
  resource_clock_slot().replace(manual);
  const MemoryNeed need = model_memory_estimates("whisper-small");
  ASSERT_GT(need.ram_bytes, 0U);
  // Puts the record in the state of an admitted job whose model is not resident yet. The release
  // request and idle time are set as well, so that clearing them can be observed. Only the RAM
  // estimate is asserted to be above zero, so VRAM gets a plain 1 to make its clearing visible
  // too.
  auto admitted = [&] {
    auto state = lock_resource_state().value();
    state->active_speech_job = "whisper-small";
    state->pending_speech_load = "whisper-small";
    state->speech_reserved_ram = need.ram_bytes;
    state->speech_reserved_vram = 1;
    state->speech_release_requested = true;
    state->speech_idle_since = now(manual);
  };

  // A model the admitted job is not for is not made resident; the generation still moves.
  admitted();
  mark_speech_model_resident("parakeet-tdt-0.6b-v3");
  EXPECT_FALSE(testing::resource_state_snapshot().loaded_speech_model);
  EXPECT_EQ(testing::resource_state_snapshot().speech_reserved_ram, need.ram_bytes);
  EXPECT_EQ(testing::resource_state_snapshot().generation, 1U);

  // Once the model is resident, the reservation held for its load goes back to zero, together with
  // the pending load, the release request and the idle time.
  mark_speech_model_resident("whisper-small");
  ResourceState resident = testing::resource_state_snapshot();
  EXPECT_EQ(resident.loaded_speech_model, "whisper-small");
  EXPECT_FALSE(resident.speech_idle_since || resident.speech_release_requested || resident.pending_speech_load);
  EXPECT_EQ(resident.speech_reserved_ram + resident.speech_reserved_vram, 0U);
  EXPECT_EQ(resident.generation, 2U);

  // Released while the job runs: the job's estimate is reserved again and no idle clock starts.
  release_resident_speech_model();
  ResourceState running_job = testing::resource_state_snapshot();
  EXPECT_FALSE(running_job.loaded_speech_model || running_job.speech_idle_since);
  EXPECT_EQ(running_job.speech_reserved_ram, need.ram_bytes);
  EXPECT_EQ(running_job.speech_reserved_vram, need.gpu_bytes);
  EXPECT_EQ(running_job.generation, 3U);

  // Released without a job: nothing reserved, and the idle clock starts now, once.
  end_speech_job();
  // Ending the job has already stamped an idle time; it is removed here so that the stamp checked
  // below can only come from the release.
  lock_resource_state().value()->speech_idle_since.reset();
  lock_resource_state().value()->loaded_speech_model = "whisper-small";
  lock_resource_state().value()->speech_release_requested = true;
  release_resident_speech_model();
  ResourceState idle = testing::resource_state_snapshot();
  EXPECT_FALSE(idle.loaded_speech_model || idle.speech_release_requested || idle.pending_speech_load);
  EXPECT_EQ(idle.speech_reserved_ram + idle.speech_reserved_vram, 0U);
  EXPECT_EQ(idle.speech_idle_since, now(manual));
  const Instant first_idle = *idle.speech_idle_since;
  // With the clock three seconds on, a second release must keep the first stamp. Otherwise
  // repeated calls would keep pushing the start of the idle time forward.
  advance(manual, std::chrono::seconds(3));
  release_resident_speech_model();
  EXPECT_EQ(testing::resource_state_snapshot().speech_idle_since, first_idle);

  admitted();
  clear_speech_reservation();
  ResourceState cleared = testing::resource_state_snapshot();
  EXPECT_EQ(cleared.speech_reserved_ram + cleared.speech_reserved_vram, 0U);
  EXPECT_FALSE(cleared.pending_speech_load);
  EXPECT_EQ(cleared.active_speech_job, "whisper-small");
  // Four calls since generation 3 bring it to 7: the end of the job, two releases and this
  // clearing. Fields written directly under the lock do not count.
  EXPECT_EQ(cleared.generation, 7U);
}

TEST(ResourceState, QuittingClearsJobsModelsAndReservationsButKeepsCountersAndFlags) {
  ResourceState state = new_resource_state();
  state.active_speech_job = state.active_text_job = state.loaded_speech_model = state.loaded_text_model = "m";
  state.pending_speech_load = state.pending_text_load = "m";
  state.speech_reserved_ram = state.speech_reserved_vram = state.text_reserved_ram = state.text_reserved_vram = 9;
  // A default Instant still fills the optional, so the later check is about presence and not about
  // the time value.
  state.speech_idle_since = state.text_idle_since = Instant{};
  state.speech_release_requested = state.one_stage_mode = state.erase_text_slots = true;
  // The 12 here and the retention code 3 below differ from what a new record holds, so replacing
  // the record with a new one instead of clearing it would show.
  state.generation = 12;
  state.model_retention = 3;
  state.busy_counters[0]->store(2);

  clear_resource_state(state);

  EXPECT_FALSE(state.active_speech_job || state.active_text_job || state.loaded_speech_model ||
               state.loaded_text_model || state.pending_speech_load || state.pending_text_load ||
               state.speech_idle_since || state.text_idle_since || state.speech_release_requested);
  EXPECT_EQ(state.speech_reserved_ram + state.speech_reserved_vram + state.text_reserved_ram + state.text_reserved_vram,
            0U);
  EXPECT_EQ(state.generation, 12U);
  EXPECT_TRUE(state.one_stage_mode && state.erase_text_slots);
  EXPECT_EQ(state.model_retention, 3);
  // Tokens that are still alive count down when they go, so zeroing their counter here would make
  // it wrap.
  EXPECT_EQ(state.busy_counters[0]->load(), 2U);
}

TEST(ResourceState, WaitingForTheSpeechModelToUnload) {
  FreshResourceState fresh;
  ManualClock manual = make_manual_clock();
  resource_clock_slot().replace(manual);
  lock_resource_state().value()->loaded_speech_model = "moonshine-medium";

  // A set cancel flag answers before the first poll: on a manual clock a poll would wait.
  std::atomic<bool> cancelled = true;
  EXPECT_EQ(wait_for_speech_model_release(cancelled).error().message, "Meeting operation cancelled.");

  std::atomic<bool> running_on = false;
  Result<void> outcome;
  testing::DrivenRun never = testing::drive_manual_clock(manual, std::chrono::seconds(1), 30,
                                                         [&] { outcome = wait_for_speech_model_release(running_on); });
  ASSERT_TRUE(never.finished);
  // Time moves one second per step: after nine steps the wait still goes on, and the tenth ends it
  // with the error.
  EXPECT_EQ(never.steps, 10);  // more than 9 whole seconds
  EXPECT_EQ(outcome.error().message, "The speech model is still loaded. Wait for idle release, then try again.");

  // The dictation session unloads it while the wait polls.
  std::thread waiter([&] { outcome = wait_for_speech_model_release(running_on); });
  // The waiter must be asleep on the manual clock before the model goes away. Otherwise it might
  // find the model gone at its first look, or go to sleep after the only advance and never wake.
  wait_for_waiters(manual, 1);
  lock_resource_state().value()->loaded_speech_model.reset();
  // A single step of 20 ms has to reach the next poll, so a longer poll interval would leave the
  // join below hanging.
  advance(manual, std::chrono::milliseconds(20));
  waiter.join();
  EXPECT_TRUE(outcome.has_value());
}

TEST(ResourceState, ProbesThatMustNotWaitAnswerCautiouslyWhileTheLockIsHeld) {
  FreshResourceState fresh;
  {
    // Each value is the opposite of the answer expected under a held lock, and the ASSERT lines
    // confirm that the probes report them while the lock is free.
    auto state = lock_resource_state().value();
    state->one_stage_mode = true;
    state->erase_text_slots = false;
    state->speech_release_requested = true;
  }
  ASSERT_TRUE(is_one_stage_mode());
  ASSERT_FALSE(should_erase_text_slots());
  ASSERT_TRUE(speech_release_pending());
  // Declared after `fresh`, so it is destroyed first and the lock is free by the time `fresh`
  // goes. A probe that waited for the lock would hang here, because the release comes only with
  // this object's destructor.
  HeldElsewhere held;
  EXPECT_FALSE(is_one_stage_mode());
  EXPECT_TRUE(should_erase_text_slots());
  EXPECT_FALSE(speech_release_pending());
  EXPECT_EQ(restart_block_reason(), "Murmlet cannot confirm that background work has finished.");
}

// Every answer of a poisoned resource state (and text runtime slot), computed in a child
// process whose locks are poisoned for good.
struct PoisonedCase {
  const char* name;
  // Called only in the child; the parent builds the same list for its names and expected texts.
  std::function<std::string()> actual;
  std::string expected;
};

std::string error_or_ok(const Result<void>& result) { return result ? "ok" : result.error().message; }

// The name is the key under which the parent finds an answer, so names must be unique and, like
// the answers, free of line breaks; a name must not contain a tab either. The rows run in list
// order, and the two that count punctuation releases depend on it.
std::vector<PoisonedCase> poisoned_cases() {
  // Static, so that lambdas without captures can share the counts across rows and after this
  // function has returned.
  static std::atomic<int> released_now = 0;
  static std::atomic<int> released_idle = 0;
  return {
      {"lock_resource_state", [] { return lock_resource_state().error().message; }, "Resource state lock failed."},
      {"lock_resource_state_checked", [] { return lock_resource_state_checked().error().message; },
       "Resource state lock failed."},
      {"try_lock_resource_state",
       [] { return try_lock_resource_state().error() == TryLockFailure::Poisoned ? "poisoned" : "busy"; }, "poisoned"},
      {"begin_busy_work", [] { return begin_busy_work(BusyKind::Dictation).error().message; },
       "Resource state lock failed."},
      {"speech_model_resident", [] { return std::string(speech_model_resident() ? "true" : "false"); }, "true"},
      {"read_resource_generation", [] { return std::to_string(read_resource_generation()); }, "0"},
      {"is_one_stage_mode", [] { return std::string(is_one_stage_mode() ? "true" : "false"); }, "false"},
      {"should_erase_text_slots", [] { return std::string(should_erase_text_slots() ? "true" : "false"); }, "true"},
      {"speech_release_pending", [] { return std::string(speech_release_pending() ? "true" : "false"); }, "false"},
      {"admit_local_inference", [] { return error_or_ok(admit_local_inference("whisper-small", "dictation")); },
       "Resource state lock failed."},
      {"admit_local_model", [] { return error_or_ok(admit_local_model("cleanup", "lfm2.5-1.2b", "dictation")); },
       "Resource state lock failed."},
      {"restart_block_reason", [] { return restart_block_reason().value_or("none"); },
       "Murmlet cannot confirm that background work has finished."},
      {"model_in_local_use",
       [] {
         ModelLocalUse use = model_in_local_use("whisper-small");
         return std::string(use.as_job && use.as_loaded_model ? "both" : "not both");
       },
       "both"},
      {"apply_resource_settings: crash dumps follow, retention stays",
       [] {
         // Immediately would be code 0. The code stays 1 because the poisoned record cannot take
         // the setting, while crash dumps follow the settings without it.
         Settings settings = default_settings();
         settings.model_retention = ModelRetention::Immediately;
         apply_resource_settings(settings);
         // Applying settings can start the idle-release thread, which must not add to the release
         // counts in the later rows.
         stop_idle_release_thread();
         return std::to_string(model_retention_code()) + (worker_crash_dumps_enabled() ? " dumps" : " no dumps");
       },
       "1 dumps"},
      {"updating operations return without a change",
       [] {
         // Reaching the return shows that none of the six calls throws or blocks on a poisoned
         // lock. The 0 is the poisoned reading, not the 5 the child stored.
         mark_model_in_use(InferenceSide::Speech);
         request_speech_model_release();
         end_speech_job();
         forget_local_text_model();
         mark_inference_started("lfm2.5-1.2b");
         mark_inference_finished();
         return std::to_string(read_resource_generation());
       },
       "0"},
      {"release_idle_models releases only the punctuation worker",
       [] {
         // The first function counts immediate releases, the second idle ones. Both stay installed
         // for the next row, which adds one idle release and so goes from 1/0 to 1/1; the two rows
         // cannot be swapped.
         punctuation_release_slot().replace(
             {[] { return ++released_now, true; }, [](std::uint8_t) { ++released_idle; }});
         release_idle_models();
         return std::to_string(released_now.load()) + "/" + std::to_string(released_idle.load());
       },
       "1/0"},
      {"idle cycle releases only the punctuation worker",
       [] {
         // Takes a real time point, since no manual clock is installed in the child.
         run_idle_release_cycle(now(system_clock()));
         return std::to_string(released_now.load()) + "/" + std::to_string(released_idle.load());
       },
       "1/1"},
      {"lock_text_runtime", [] { return std::string(lock_text_runtime() ? "guard" : "poisoned"); }, "poisoned"},
      {"try_lock_text_runtime",
       [] { return try_lock_text_runtime().error() == TryLockFailure::Poisoned ? "poisoned" : "busy"; }, "poisoned"},
      {"release_text_runtime", [] { return std::string(release_text_runtime() ? "true" : "false"); }, "false"},
      {"wait_for_inference_release returns", [] { return wait_for_inference_release(), std::string("returned"); },
       "returned"},
  };
}

MURMLET_CHILD_ROUTINE(poisoned_resource_state) {
  try {
    auto state = lock_resource_state().value();
    // Values a healthy lock would answer differently from the poisoned answers.
    state->one_stage_mode = true;
    state->erase_text_slots = false;
    state->speech_release_requested = true;
    state->generation = 5;
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock;
    // leaving the block normally would only unlock it.
    throw 1;
  } catch (int) {}
  try {
    // Both locks have to be poisoned before the first row runs, because the last rows ask the text
    // runtime slot.
    auto slot = lock_text_runtime().value();
    throw 1;
  } catch (int) {}
  // One line per row, name and answer parted by a tab, which is the form the parent splits again.
  for (const PoisonedCase& c : poisoned_cases()) std::printf("%s\t%s\n", c.name, c.actual().c_str());
  return 0;
}

TEST(ResourceState, PoisonedLocksGiveTheirCautiousAnswers) {
  // The test binary starts itself with an argument that selects the child routine, so the poisoned
  // locks end with that process and later tests here keep working ones.
  testing::ProgramRun run = testing::run_program(testing::test_binary_path(),
                                                 {testing::test_binary_path(), "--child=poisoned_resource_state"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  std::map<std::string, std::string> answers;
  std::istringstream lines(run.standard_output);
  for (std::string line; std::getline(lines, line);) {
    std::size_t tab = line.find('\t');
    // Lines without a tab are skipped, so other output of the child does no harm.
    if (tab != std::string::npos) answers[line.substr(0, tab)] = line.substr(tab + 1);
  }
  for (const PoisonedCase& c : poisoned_cases()) {
    // Checked first, because indexing the map with a missing name would insert an empty answer and
    // hide that the row never ran.
    ASSERT_TRUE(answers.contains(c.name)) << c.name;
    EXPECT_EQ(answers[c.name], c.expected) << c.name;
  }
}

TEST(RestartGuard, NamesTheFirstReasonToWait) {
  struct Case {
    const char* name;
    std::function<void(ResourceState&)> set_up;
    std::optional<std::string> reason;
  };
  // Builds a set-up step that makes one counter nonzero; a single piece of work is enough to give
  // a reason.
  auto busy = [](BusyKind kind) {
    return [kind](ResourceState& s) { s.busy_counters[static_cast<std::size_t>(kind)]->store(1); };
  };
  // Two rows fix the order of the checks: dictation is named before a meeting when both run, and a
  // restart already under way is named before any counter. A model that is merely resident gives
  // no reason to wait.
  const Case cases[] = {
      {"nothing", [](ResourceState&) {}, std::nullopt},
      {"dictation and meeting",
       [&](ResourceState& s) {
         busy(BusyKind::Dictation)(s);
         busy(BusyKind::Meeting)(s);
       },
       "Wait for dictation to finish."},
      {"meeting", busy(BusyKind::Meeting), "Wait for meeting recording or processing to finish."},
      {"ai", busy(BusyKind::AiWork), "Wait for AI work to finish."},
      {"install", busy(BusyKind::ModelInstallation), "Wait for model installation or removal to finish."},
      {"media", busy(BusyKind::MediaSupport), "Wait for media support or import work to finish."},
      {"restarting over counters",
       [&](ResourceState& s) {
         s.restarting_for_update = true;
         busy(BusyKind::Dictation)(s);
       },
       "Murmlet is restarting to install an update."},
      {"speech job", [](ResourceState& s) { s.active_speech_job = "moonshine-medium"; },
       "Wait for local model work to finish."},
      {"text job", [](ResourceState& s) { s.active_text_job = "lfm2.5-1.2b"; }, "Wait for local model work to finish."},
      {"idle resident model", [](ResourceState& s) { s.loaded_text_model = "lfm2.5-1.2b"; }, std::nullopt},
  };
  for (const Case& c : cases) {
    // The rule reads only the record it is handed, so a local one per row will do, and nothing
    // carries over between rows.
    ResourceState state = new_resource_state();
    c.set_up(state);
    EXPECT_EQ(busy_work_reason(state), c.reason) << c.name;
  }
}

TEST(RestartGuard, IsCautiousWhileAnotherThreadHoldsTheResourceState) {
  FreshResourceState fresh;
  // Asked before and after the lock is held, so the cautious answer in between can only come from
  // the lock.
  EXPECT_FALSE(restart_block_reason());
  {
    HeldElsewhere held;
    EXPECT_EQ(restart_block_reason(), "Murmlet cannot confirm that background work has finished.");
  }
  EXPECT_FALSE(restart_block_reason());
}

TEST(UpdaterRecord, BrokenLockMakesUpdatesUnavailable) {
  // This lock is local to the test, so it can be poisoned here without a child process.
  UpdaterMutex record;
  ASSERT_TRUE(lock_update_state(record).has_value());
  try {
    auto guard = lock(record);
    // Thrown while `guard` is alive, so unwinding poisons the record that could be locked a moment
    // ago.
    throw 1;
  } catch (int) {}
  EXPECT_EQ(lock_update_state(record).error().message, "Updates are unavailable. Try again later.");
  EXPECT_EQ(initial_update_status(), (UpdateStatus{"0.28.8", UpdateIdle{}, std::nullopt, false, false}));
}

}  // namespace
}  // namespace murmlet
