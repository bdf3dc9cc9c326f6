/*
 * Runs the onboarding microphone check through its actions start, level and stop, called directly
 * or as a front-end command. A start puts a check in the runtime's slot, opens a capture stream
 * and raises the dictation busy count; the tests look at these three to see whether a check is
 * running or has been fully let go. Two clocks are kept apart: one limits how long a device may
 * take to get ready, the other ends a check after its time limit. Since timers and captures work
 * on other threads, tests wait until a timer or a held build is in place before they move a clock,
 * and poll for results that arrive later.
 */
#include "features/audio/microphone_check.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "audio/microphone_capture.h"
#include "commands/commands.h"
#include "dictation/dictation.h"
#include "json/json.h"
#include "resources/resource_state.h"
#include "setup/updater.h"
#include "support/eventually.h"
#include "support/fake_audio_backend.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/scoped_env.h"
#include "support/wav_fixture.h"
#include "support/window_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Shared by the fake input and the generated tone, so sample number i lies i / kRate seconds into
// the file.
constexpr std::uint32_t kRate = 16'000;
// An upper limit for waits that normally end early; the full time passes only when something has
// failed.
constexpr std::chrono::minutes kGenerous{2};
const std::string kInterrupted = "An operation was interrupted. Restart Murmlet before continuing.";
const std::string kStopped(kMicrophoneCheckStoppedMessage);
// What stop answers, and what level answers when no check is running, including after a failure
// has been reported once.
constexpr MicrophoneCheckReport kNoCheck{.level = 0.0F, .active = false};

// The check counts as dictation work. The count is 1 while a check runs and must be back at 0 once
// it has ended, however it ended.
std::uint64_t dictation_busy_count() {
  return testing::resource_state_snapshot().busy_counters[static_cast<std::size_t>(BusyKind::Dictation)]->load();
}

// Leaves the mutex marked as broken: the exception unwinds while held still owns the lock, as if a
// holder had failed halfway. Later attempts to lock it report an error, which the actions turn
// into kInterrupted.
template <class T>
void poison(PoisonableMutex<T>& mutex) {
  try {
    auto held = lock(mutex);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {}
}

// A headless application whose dictation engine records from a scripted audio system (one
// default input, "Desk Mic", that delivers only what a test hands it) on the steady clock, and
// whose timers, the check's time limit among them, run on a manual clock. The Terms of Use are
// accepted.
struct MicrophoneCheckFixture : testing::WindowFixture {
  testing::FreshResourceState fresh;
  // With this variable set, capture plays a file instead of opening a device. A value from the
  // surrounding environment would leave the fake system without streams, and the tests would wait
  // for them in vain.
  testing::ScopedEnv no_test_audio{"MURMLET_TEST_AUDIO", nullptr};
  testing::ScopedEnv no_legacy_test_audio{"LANTERNWICK_TEST_AUDIO", nullptr};
  std::shared_ptr<testing::FakeAudioSystem> system = std::make_shared<testing::FakeAudioSystem>();
  ManualClock timers = make_manual_clock();

  MicrophoneCheckFixture() {
    testing::add_fake_input(*system, "Desk Mic", {1, kRate, platform::SampleFormat::F32});
    // The fake system forms an input's id from "id:" and its name, so this must follow the name
    // given above.
    system->default_input_id = "id:Desk Mic";
    auto engine = std::make_shared<DictationEngine>();
    // Only the engine's timers run on the manual clock. Capture has its own, so moving timers by a
    // minute does not use up the time a device has to get ready.
    engine->audio = CaptureEnvironment{testing::fake_audio_backend(system), system_clock()};
    engine->clock = timers;
    runtime->dictation.engine = engine;
    auto state = lock_app_state(runtime->app_state).value();
    state->settings.terms_accepted_version = 1;
    state->settings.terms_accepted_at = "2026-12-19T09:00:00Z";
  }
  ~MicrophoneCheckFixture() override {
    // The check lets its stream go while the scripted system still exists.
    (void)stop_microphone_check(*runtime);
    runtime->dictation.engine.reset();
  }

  Result<MicrophoneCheckReport> act(std::string_view action) { return onboarding_microphone(app(), *runtime, action); }

  // The page's answer: the JSON text, or "error: " and the text.
  std::string call(std::string_view command, json::Value args = json::Value::object()) {
    // The reply may be copied and may run after dispatch returns, so it shares the promise instead
    // of owning it.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::string(command), std::move(args)};
    if (dispatch_ipc_command(app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    // A reply that never comes turns into a text that fails the comparison, not into a hang.
    if (answer.wait_for(kGenerous) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }
  std::string call_check(std::string_view action) {
    json::Value args = json::Value::object();
    args["action"] = std::string(action);
    return call("onboarding_microphone", std::move(args));
  }

  // The running check, or null.
  std::shared_ptr<MicrophoneCheck> running_check() { return *lock(runtime->onboarding.microphone_check).value(); }

  // Polls "level" until it fails; its error.
  std::optional<std::string> level_failure() {
    // Stays empty if no error shows up in time, so a comparison with the expected text fails.
    // Polling has to stop at the first error, because the check reports its end once and level
    // then answers kNoCheck.
    std::optional<std::string> failure;
    eventually(
        [&] {
          Result<MicrophoneCheckReport> level = act("level");
          if (!level) failure = level.error().message;
          return failure.has_value();
        },
        kGenerous);
    return failure;
  }
};

// One scene per case of a table.
struct MicrophoneCheckScene : MicrophoneCheckFixture {
  // A test class stays abstract until it has a body. The empty one lets a loop create a fresh
  // fixture as a local variable for each case; its constructor and destructor do the setup and
  // cleanup, as the framework does not call SetUp for it.
  void TestBody() override {}
};

TEST(MicrophoneCheckRealCapture, ReportsALoudToneThenSilenceThroughTheFrontEnd) {
  // Three seconds of a loud 440 Hz tone; the test player goes on with silence after the file.
  testing::TempDir folder;
  std::vector<double> tone;
  // 48,000 samples at amplitude 0.8. Such a sine has a peak of 0.8 and an RMS of about 0.57, so
  // either measure is well above the 0.3 asked for below.
  for (std::uint32_t i = 0; i < 3 * kRate; ++i)
    tone.push_back(0.8 * std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate));
  const std::filesystem::path wav = folder / "tone.wav";
  testing::write_wav_file(wav, kRate, 1, testing::WavEncoding::Pcm16, tone);
  MicrophoneCheckScene f;
  // Must come after the fixture, whose constructor has just cleared this variable. It is also
  // undone first at the end.
  testing::ScopedEnv test_audio{"MURMLET_TEST_AUDIO", wav.c_str()};

  const std::string started = f.call_check("start");
  // The first level depends on how much of the tone has already been played, so only the text
  // around the number is compared.
  ASSERT_TRUE(started.starts_with("{\"level\":") && started.ends_with(",\"active\":true}")) << started;
  float highest = 0.0F;
  EXPECT_TRUE(eventually(
      [&] {
        Result<MicrophoneCheckReport> level = f.act("level");
        if (level) highest = std::max(highest, level->level);
        return level && level->active && level->level > 0.3F;
      },
      kGenerous))
      << "the level of the tone, highest seen " << highest;
  // Silence brings the level down but does not end the check: active has to stay true.
  EXPECT_TRUE(eventually(
      [&] {
        Result<MicrophoneCheckReport> level = f.act("level");
        return level && level->active && level->level < 0.01F;
      },
      kGenerous))
      << "the level of the silence after the tone";
  EXPECT_TRUE(f.system->streams.empty());  // the player stood in for every device

  EXPECT_EQ(f.call_check("stop"), "{\"level\":0.0,\"active\":false}");
  EXPECT_EQ(f.call_check("level"), "{\"level\":0.0,\"active\":false}");
  EXPECT_EQ(dictation_busy_count(), 0u);
}

TEST_F(MicrophoneCheckFixture, ALostDeviceEndsTheCheckAtTheNextLevel) {
  ASSERT_EQ(act("start"), (MicrophoneCheckReport{.level = 0.0F, .active = true}));
  EXPECT_EQ(dictation_busy_count(), 1u);
  std::shared_ptr<testing::FakeInputStream> stream = testing::wait_for_fake_stream(*system, 0);
  // The failure arrives on the stream's side while the check still sits in its slot. It is the
  // next level call that notices, reports it and clears up.
  testing::fail_fake_stream(*stream, "The device was unplugged.");

  EXPECT_EQ(level_failure(), kStopped);
  EXPECT_EQ(running_check(), nullptr);
  // The error was given once; asking again finds simply no check.
  EXPECT_EQ(act("level"), kNoCheck);
  EXPECT_TRUE(testing::is_fake_stream_closed(*stream));
  EXPECT_EQ(dictation_busy_count(), 0u);
}

TEST_F(MicrophoneCheckFixture, AnInputThatNeverGetsReadyFailsTheStartOnTheCaptureClock) {
  ManualClock capture_clock = make_manual_clock();
  // Replaces the capture clock, not the engine's timers, so that the wait for a ready device can
  // be run out by hand.
  runtime->dictation.engine->audio.clock = capture_clock;
  system->hold_builds = true;

  // A start blocks until the device is ready or the time is up, and the build is held, so it needs
  // a thread of its own.
  auto start = std::async(std::launch::async, [&] { return act("start"); });
  testing::wait_for_held_builds(*system, 1);
  // The clock may move only once the start is waiting on it. Moved earlier, the 8 seconds would be
  // counted from the new time and never run out.
  testing::wait_for_waiter_due_in(capture_clock, kMicrophoneReadyTimeout);
  advance(capture_clock, kMicrophoneReadyTimeout);
  Result<MicrophoneCheckReport> started = start.get();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "Microphone did not become ready within 8 seconds.");
  EXPECT_EQ(running_check(), nullptr);
  EXPECT_EQ(dictation_busy_count(), 0u);
  // A failed start must not leave behind anything that holds off an update restart.
  EXPECT_EQ(restart_block_reason(), std::nullopt);
  // The abandoned opening sees its stop flag once the build goes on, and closes the stream.
  testing::release_fake_builds(*system);
  std::shared_ptr<testing::FakeInputStream> stream = testing::wait_for_fake_stream(*system, 0);
  EXPECT_TRUE(eventually([&] { return testing::is_fake_stream_closed(*stream); }, kGenerous));
}

TEST(MicrophoneCheckStart, RefusalsBeforeTheRestartLeaveARunningCheckAlone) {
  const std::string terms = "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.";
  const std::string recording = "Finish recording before locating models or the converter.";
  // Builds an arrange step for one state. The state is captured by value because the returned
  // function outlives this call.
  auto dictation_in = [](DictationState state) {
    return [state](MicrophoneCheckFixture& f) { f.set_dictation_state(state); };
  };
  struct Case {
    const char* name;
    std::function<void(MicrophoneCheckFixture&)> arrange;
    std::string message;
    // True where the refusal comes before the old check is let go; the update restart is the one
    // case that sets it to false.
    bool check_survives = true;
  };
  const Case cases[] = {
      {"terms not accepted",
       [](auto& f) { lock_app_state(f.runtime->app_state).value()->settings.terms_accepted_version = 0; }, terms},
      {"a meeting records", [](auto& f) { lock_app_state(f.runtime->app_state).value()->meeting_recording = true; },
       recording},
      {"a dictation loads", dictation_in(DictationState::Loading), recording},
      {"a dictation listens", dictation_in(DictationState::Listening), recording},
      {"a dictation finishes", dictation_in(DictationState::Finishing), recording},
      {"a dictation is cleaned", dictation_in(DictationState::Cleaning), recording},
      {"a dictation text is being copied",
       [](auto& f) { lock(f.runtime->dictation.slot).value()->final_text_copying = true; },
       std::string(kWaitForCopyingMessage)},
      // The running check has gone by the time the restart refuses the new one.
      {"an update restart is pending", [](auto&) { lock_resource_state().value()->restarting_for_update = true; },
       "Murmlet is restarting to install an update.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MicrophoneCheckScene f;
    ASSERT_TRUE(f.act("start").has_value());
    // Kept so that the check found afterwards can be compared by identity: an equal report could
    // also come from a new check.
    std::shared_ptr<MicrophoneCheck> before = f.running_check();
    c.arrange(f);
    Result<MicrophoneCheckReport> refused = f.act("start");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
    if (c.check_survives) {
      EXPECT_EQ(f.running_check(), before);
      EXPECT_EQ(f.act("level"), (MicrophoneCheckReport{.level = 0.0F, .active = true}));
      EXPECT_EQ(dictation_busy_count(), 1u);
      // Still one stream, so the refused start did not open a device.
      EXPECT_EQ(f.system->streams.size(), 1u);
    } else {
      // This pointer would keep the old check alive, and with it what the check holds, so it goes
      // before the count and the stream are looked at.
      before.reset();
      EXPECT_EQ(f.running_check(), nullptr);
      EXPECT_EQ(dictation_busy_count(), 0u);
      EXPECT_TRUE(testing::is_fake_stream_closed(*testing::wait_for_fake_stream(*f.system, 0)));
    }
  }
}

TEST(MicrophoneCheckActions, ABrokenLockRefusesEveryActionAndTheStop) {
  // Start with a capital and the empty name are unknown actions, yet they too must answer with the
  // lock's error. This fixes the order: the locks are taken before the name is looked at.
  const char* actions[] = {"start", "level", "stop", "Start", ""};
  struct Case {
    const char* name;
    std::function<void(MicrophoneCheckFixture&)> break_lock;
  };
  // Each case breaks one lock and leaves the other whole, so either alone is enough to refuse.
  const Case cases[] = {
      {"dictation slot", [](auto& f) { poison(f.runtime->dictation.slot); }},
      {"check slot", [](auto& f) { poison(f.runtime->onboarding.microphone_check); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MicrophoneCheckScene f;
    c.break_lock(f);
    for (const char* action : actions) {
      Result<MicrophoneCheckReport> answer = f.act(action);
      ASSERT_FALSE(answer.has_value()) << action;
      EXPECT_EQ(answer.error().message, kInterrupted) << action;
    }
    Result<void> stopped = stop_microphone_check(*f.runtime);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message, kInterrupted);
    EXPECT_TRUE(f.system->streams.empty());
  }
}

TEST_F(MicrophoneCheckFixture, MatchesTheActionExactly) {
  // Other capitals, an empty name and a trailing space: names are neither trimmed nor folded to
  // lower case.
  for (const char* action : {"Start", "", "LEVEL", "stop "}) {
    SCOPED_TRACE(action);
    Result<MicrophoneCheckReport> answer = act(action);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, kUnknownMicrophoneCheckActionMessage);
  }
  EXPECT_EQ(call_check("Start"), "error: Unknown microphone check action.");
  EXPECT_TRUE(system->streams.empty());
}

TEST_F(MicrophoneCheckFixture, ASecondStartClosesTheFirstCaptureBeforeOpeningAnother) {
  ASSERT_TRUE(act("start").has_value());
  std::shared_ptr<testing::FakeInputStream> first = testing::wait_for_fake_stream(*system, 0);
  // Set only after the first stream is open, so that the second start alone gets stuck in its
  // build.
  system->hold_builds = true;
  // On its own thread, since it cannot return before the build is released further down.
  auto second = std::async(std::launch::async, [&] { return act("start"); });
  testing::wait_for_held_builds(*system, 1);
  // The second stream is being built: the first must be closed by now.
  EXPECT_TRUE(testing::is_fake_stream_closed(*first));
  testing::release_fake_builds(*system);
  ASSERT_EQ(second.get(), (MicrophoneCheckReport{.level = 0.0F, .active = true}));
  EXPECT_FALSE(testing::is_fake_stream_closed(*testing::wait_for_fake_stream(*system, 1)));
  // One and not two: the first check gave its count back before the second took its own.
  EXPECT_EQ(dictation_busy_count(), 1u);
}

TEST_F(MicrophoneCheckFixture, StoppingTwiceIsHarmless) {
  ASSERT_TRUE(act("start").has_value());
  EXPECT_EQ(act("stop"), kNoCheck);
  EXPECT_TRUE(testing::is_fake_stream_closed(*testing::wait_for_fake_stream(*system, 0)));
  // With nothing left to stop, the answer is the same report and not an error.
  EXPECT_EQ(act("stop"), kNoCheck);
  EXPECT_EQ(act("level"), kNoCheck);
  EXPECT_EQ(dictation_busy_count(), 0u);
  EXPECT_EQ(system->streams.size(), 1u);
}

TEST_F(MicrophoneCheckFixture, ACheckEndsSixtySecondsAfterItsStart) {
  ASSERT_TRUE(act("start").has_value());
  // The timer has to be waiting before the clock moves; otherwise its minute would start after the
  // jump and the check would outlive the times below.
  testing::wait_for_waiter_due_in(timers, kMicrophoneCheckTimeLimit);
  // At 59 seconds the check still runs; the last second takes it to exactly 60, which is enough to
  // end it.
  advance(timers, kMicrophoneCheckTimeLimit - 1s);
  EXPECT_EQ(act("level"), (MicrophoneCheckReport{.level = 0.0F, .active = true}));
  advance(timers, 1s);

  // Polled, because the timer's thread sets the stop some time after the clock has moved.
  EXPECT_EQ(level_failure(), kStopped);
  EXPECT_EQ(running_check(), nullptr);
  EXPECT_EQ(act("level"), kNoCheck);
  EXPECT_EQ(dictation_busy_count(), 0u);
}

TEST_F(MicrophoneCheckFixture, TheFirstChecksTimerStopsOnlyTheFirstCapture) {
  // A waiting timer holds the clock; one that has run out holds nothing more.
  const long no_timer = timers.state.use_count();
  ASSERT_TRUE(act("start").has_value());
  testing::wait_for_waiter_due_in(timers, kMicrophoneCheckTimeLimit);
  // Measured and not assumed to be 1, since a timer may hold more than one copy of the clock.
  const long one_timer = timers.state.use_count() - no_timer;
  // Stopping does not end the timer. The first one goes on waiting for second 60 of the manual
  // clock.
  ASSERT_EQ(act("stop"), kNoCheck);
  advance(timers, 30s);
  // The second check starts at second 30 and is due at 90, while the first timer is still due at
  // 60.
  ASSERT_TRUE(act("start").has_value());
  std::shared_ptr<std::atomic<bool>> second_stop_flag = running_check()->capture.stop_flag;
  // The first timer has 30 seconds left by now, so a waiter due in the full 60 can only be the
  // second one.
  testing::wait_for_waiter_due_in(timers, kMicrophoneCheckTimeLimit);

  advance(timers, 30s);
  // Second 60: the first timer runs out and the count falls from two timers to one. Without
  // waiting for that, the flag below could look untouched merely because the first timer had not
  // acted yet.
  EXPECT_TRUE(eventually([&] { return timers.state.use_count() == no_timer + one_timer; }, kGenerous))
      << "the end of the first check's timer";
  EXPECT_FALSE(second_stop_flag->load());
  EXPECT_EQ(act("level"), (MicrophoneCheckReport{.level = 0.0F, .active = true}));

  // The second check runs its own full time.
  advance(timers, 30s);
  EXPECT_EQ(level_failure(), kStopped);
}

TEST_F(MicrophoneCheckFixture, ReportsTheLevelClampedToTheMeterRange) {
  ASSERT_TRUE(act("start").has_value());
  std::shared_ptr<MicrophoneCheck> check = running_check();
  // Values outside the range go to the nearer end, as 1.7 to 1 and -0.2 to 0. Infinity gives 0 and
  // not 1, so values that are not finite are handled apart from the clamp.
  const struct {
    float stored;
    float reported;
  } levels[] = {{0.25F, 0.25F},
                {1.7F, 1.0F},
                {-0.2F, 0.0F},
                {std::numeric_limits<float>::quiet_NaN(), 0.0F},
                {std::numeric_limits<float>::infinity(), 0.0F}};
  for (const auto& level : levels) {
    SCOPED_TRACE(level.stored);
    // Written straight into the running capture. The fake device delivers nothing by itself, so no
    // sample replaces the value before level reads it.
    store_capture_level(*check->capture.level, level.stored);
    EXPECT_EQ(act("level"), (MicrophoneCheckReport{.level = level.reported, .active = true}));
  }
}

TEST_F(MicrophoneCheckFixture, ARunningCheckHoldsOffDictationAndAnUpdateRestart) {
  ASSERT_TRUE(act("start").has_value());
  // The check takes the place of a dictation, so the front end gets the same refusal as for a
  // second dictation.
  EXPECT_EQ(call("start_dictation"), "error: Dictation is already running.");
  EXPECT_EQ(restart_block_reason(), std::optional<std::string>("Wait for dictation to finish."));
  ASSERT_EQ(act("stop"), kNoCheck);
  // The block goes away with the check; stop has given the busy count back by the time it returns.
  EXPECT_EQ(restart_block_reason(), std::nullopt);
}

TEST_F(MicrophoneCheckFixture, StopMicrophoneCheckLetsTheRunningCheckGo) {
  ASSERT_TRUE(stop_microphone_check(*runtime).has_value());  // nothing runs: nothing to do
  ASSERT_TRUE(act("start").has_value());
  // The direct way to end a check, without an action name or a report. It must clear the slot,
  // close the stream and return the count just as the stop action does.
  ASSERT_TRUE(stop_microphone_check(*runtime).has_value());
  EXPECT_EQ(running_check(), nullptr);
  EXPECT_TRUE(testing::is_fake_stream_closed(*testing::wait_for_fake_stream(*system, 0)));
  EXPECT_EQ(dictation_busy_count(), 0u);
}

}  // namespace
}  // namespace murmlet
