/*
 * Drives the start and stop of a dictation against a test engine, fake displays and clocks that
 * move only when told, and checks what each step leaves behind. A start passes through
 * begin_dictation, called directly or by a page command; it fills the control slot and application
 * state, then puts a command and an event on the engine's queues. The tests read those queues, so
 * a helper that takes an item also removes it for later checks. Stops go through end_dictation
 * with a claim naming the session. One further test runs a child process to read the recognition
 * log.
 */
#include "features/dictation/dictation_start.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "commands/commands.h"
#include "dictation/dictation.h"
#include "json/json.h"
#include "platform/accessibility_trust.h"
#include "recording/active_recording.h"
#include "store/recognition_diagnostics.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/model_fixtures.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/test_dictation_engine.h"
#include "support/window_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The expected trace texts spell this pid out as 4242, so changing it means changing them too.
constexpr pid_t kTargetApp = 4242;
// Differs from the engine's own session number, which is 1 for the first start, so a test that
// mixed up the two ids would fail.
constexpr std::uint64_t kSessionId = 7;

// The baseline that passes both gates of a dictation start: accepted terms and a chosen setup
// profile. Cases that expect a refusal take away one of them.
Settings ready_settings() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-01-05T09:03:07Z";
  settings.setup_profile = SetupProfile::Balanced;
  settings.cleanup_mode = CleanupMode::Original;  // no punctuation pre-warm
  settings.audio_cues = false;
  settings.cursor_indicator = false;
  return settings;
}

// Holds a runtime ready to dictate: a test engine, a running target application in front, granted
// accessibility and a model folder. Members are destroyed after the destructor body, so the engine
// helper is still alive while the runtime lets go of its engine.
struct DictationStartFixture : testing::WindowFixture {
  testing::FreshResourceState fresh;
  testing::TestDictationEngine test;

  DictationStartFixture() {
    runtime->dictation.engine = test.engine;
    // Must match the id that begin passes by default. With any other value the start counts as
    // outdated and only answers the current state.
    runtime->dictation.session_counter = kSessionId;
    workspace.set_running(kTargetApp);
    workspace.set_frontmost(kTargetApp);
    // Trust is set through a free function and not on a fixture member, so the destructor sets it
    // back to true for whatever runs next.
    set_accessibility_trusted(true);
    // The change is empty, but the call still installs ready_settings over the state's own
    // settings.
    change_settings([](Settings&) {});
    testing::place_moonshine_model(temp / "models", ready_settings().asr_model);
  }
  ~DictationStartFixture() override {
    set_accessibility_trusted(true);
    runtime->dictation.engine.reset();
  }

  // Starts from ready_settings on each call, so changes do not add up: a second call drops what
  // the first one changed. The settings are replaced under the state lock.
  void change_settings(const std::function<void(Settings&)>& change) {
    auto state = lock_app_state(runtime->app_state).value();
    state->settings = ready_settings();
    change(state->settings);
  }

  // Returns a copy taken under the lock, so a test can compare it later while the state moves on.
  AppState state() { return AppState(**lock_app_state(runtime->app_state)); }
  // The lock is held only until the return. The caller can therefore go on to begin or end a
  // dictation, which need the slot themselves, without blocking on its own guard.
  DictationSlot& control_unlocked() { return *lock(runtime->dictation.slot).value(); }

  // Without a captured target the pid passed is 0. The result is the state snapshot of the start,
  // or the refusal.
  Result<AppState> begin(bool captured = true, std::uint64_t session_id = kSessionId,
                         DictationPurpose purpose = DictationPurpose::Dictation) {
    return begin_dictation(runtime, app(), captured, captured ? kTargetApp : 0, session_id, purpose);
  }

  std::optional<std::string> trace() { return **lock(runtime->dictation.last_delivery_trace); }

  // Takes the next command off the engine's queue and moves the start out of it. With no command
  // or another kind, it records a failure and returns an empty start, so the test goes on without
  // reading a wrong variant.
  DictationStart take_start() {
    std::optional<DictationCommand> command = test.next_command();
    EXPECT_TRUE(command && std::holds_alternative<DictationStart>(*command));
    if (!command || !std::holds_alternative<DictationStart>(*command)) return {};
    return std::move(std::get<DictationStart>(*command));
  }

  // The events queued now, without the level reports.
  std::vector<DictationEvent> events_but_levels() {
    std::vector<DictationEvent> kept;
    // Level reports come from a timed loop and could fall between the events a test counts, so
    // they are dropped here. Reading the queue empties it: a later call returns just what has
    // arrived since.
    for (DictationEvent& event : test.queued_events()) {
      if (!std::holds_alternative<DictationLevel>(event)) kept.push_back(std::move(event));
    }
    return kept;
  }

  // The page's answer to a command: the JSON text, or "error: " and the text.
  std::string call(const std::string& command) {
    // A promise cannot be copied, so the reply holds it through a shared pointer and stays
    // copyable. The pointer also keeps the promise alive if the answer comes after this function
    // has given up waiting.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", command, json::Value::object()};
    if (dispatch_ipc_command(app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    // The wait is bounded, so a command that never replies shows up as a readable text in the
    // failed comparison and does not hang the test run.
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }
};

// Follows settings and vocabulary into the options a session runs with. Each setting gets a value
// of its own, so a field filled from the wrong source shows.
TEST(SessionOptions, TakeTheEnabledVocabularyInFileOrderAndTheSettings) {
  Settings settings = default_settings();
  settings.asr_model = "whisper-small-metal";
  settings.cleanup_model = "qwen3-1.7b";
  settings.proofreader_model = "openai/gpt-6-luna";
  // The chosen proofreader model is also in this list, which is what makes
  // proofreader_is_training_model true below.
  settings.proofreader_training_models = {"other", "openai/gpt-6-luna"};
  settings.microphone = "Desk Mic";
  settings.auto_stop_seconds = 30;
  settings.smart_layout = true;
  settings.written_form = false;
  settings.do_not_save_dictations = true;
  settings.cleanup_mode = CleanupMode::Format;
  // Four entries cover the filter. "b" is disabled and drops out of both lists despite its scope.
  // "a" has no scope and "d" only blanks, one of them the wide space U+2003, so both stay out of
  // the scoped list. "c" alone reaches it, with its scope trimmed to "local models".
  std::vector<VocabularyEntry> vocabulary = {
      {.id = "a", .heard = "kube", .written = "Kubernetes", .enabled = true, .scope = std::nullopt},
      {.id = "b", .heard = "off", .written = "Off", .enabled = false, .scope = "ops"},
      {.id = "c", .heard = "lama", .written = "llama", .enabled = true, .scope = "  local models "},
      {.id = "d", .heard = "jay", .written = "J", .enabled = true, .scope = " \u2003 "},
  };
  testing::TempDir data;
  SessionOptions options = build_session_options(settings, vocabulary, make_data_store(data.path()));

  // Scoped entries appear here as well: the plain list carries each enabled entry in file order,
  // and the scoped list adds to it without taking any away.
  EXPECT_EQ(options.vocabulary,
            (std::vector<VocabularyCorrection>{
                {"kube", "Kubernetes", {}, true}, {"lama", "llama", {}, true}, {"jay", "J", {}, true}}));
  ASSERT_EQ(options.scoped_vocabulary.size(), 1u);
  EXPECT_EQ(options.scoped_vocabulary[0],
            (ScopedVocabularyTerm{.written = "llama", .heard = {"lama"}, .scope = "local models", .id = "c"}));
  EXPECT_EQ(options.cleanup_profile.version, "conservative-v1");
  EXPECT_EQ(options.cleanup_profile, (cleanup::CleanupProfile{.preserve_input_punctuation = true,
                                                              .preserve_terminal_punctuation = true,
                                                              .force_rejection = false,
                                                              .structured = true}));
  EXPECT_EQ(options.asr_model, "whisper-small-metal");
  EXPECT_EQ(options.cleanup_model, "qwen3-1.7b");
  EXPECT_EQ(options.microphone, "Desk Mic");
  EXPECT_EQ(options.auto_stop_seconds, 30u);
  EXPECT_TRUE(options.proofreader_is_training_model);
  EXPECT_TRUE(options.smart_layout);
  EXPECT_FALSE(options.written_form);
  EXPECT_TRUE(options.do_not_save_dictations);
  EXPECT_EQ(options.cleanup_mode, CleanupMode::Format);
  EXPECT_EQ(options.data_root, data.path());
  ASSERT_TRUE(options.target);
  EXPECT_EQ(options.target->kind.get(), nullptr);  // unknown until the identity thread writes it
}

// One scene per case of a table.
struct Scene : DictationStartFixture {
  // An empty body makes the fixture a concrete class, so a plain TEST can build one per table row.
  // GoogleTest does not call SetUp or TearDown on an object made this way, which is why the
  // fixture prepares itself in its constructor.
  void TestBody() override {}
};

// Each row puts an obstacle in the way of a start and names the message it must give. Whatever the
// reason, no command or event may reach the engine and the state must stay idle.
TEST(BeginDictation, RefusalsComeInTheirOrderAndStartNothing) {
  const std::string interrupted = "An operation was interrupted. Restart Murmlet before continuing.";
  const std::string running = "Dictation is already running.";
  const std::string terms = "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.";
  const std::string setup = "SETUP_INCOMPLETE: Finish setup to start dictating.";
  auto no_terms = [](Settings& s) { s.terms_accepted_version = 0; };
  auto no_profile = [](Settings& s) { s.setup_profile.reset(); };
  struct Case {
    const char* name;
    // Runs on the finished fixture, after its constructor has made everything ready, so the row's
    // obstacle is the last change before the start.
    std::function<void(DictationStartFixture&)> arrange;
    DictationPurpose purpose = DictationPurpose::Dictation;
    std::string message;
    bool shown_as_message = false;  // the refusal also becomes the application message
  };
  const Case cases[] = {
      {"an update restart", [](auto&) { lock_resource_state().value()->restarting_for_update = true; },
       DictationPurpose::Dictation, "Murmlet is restarting to install an update."},
      {"a dictation runs", [](auto& f) { f.control_unlocked().session_active = true; }, DictationPurpose::Dictation,
       running},
      {"a result is being delivered", [](auto& f) { f.control_unlocked().final_text_copying = true; },
       DictationPurpose::Dictation, running},
      {"a microphone check runs",
       [](auto& f) {
         // The slot holding anything means a check runs; nothing owns this stand-in.
         static std::byte check;
         *lock(f.runtime->onboarding.microphone_check).value() =
             std::shared_ptr<MicrophoneCheck>(std::shared_ptr<void>(), reinterpret_cast<MicrophoneCheck*>(&check));
       },
       DictationPurpose::Dictation, running},
      {"a meeting records, with setup incomplete too",
       [no_profile](auto& f) {
         *lock(f.runtime->meeting_recording).value() = std::make_shared<ActiveRecording>();
         // Two obstacles at once fix the order: the start must name the meeting, not the missing
         // profile, so the meeting check has to come before the setup check.
         f.change_settings(no_profile);
       },
       DictationPurpose::Dictation, "Stop the meeting recording before starting dictation."},
      {"no terms, dictation", [no_terms](auto& f) { f.change_settings(no_terms); }, DictationPurpose::Dictation, terms,
       true},
      {"no terms, microphone test", [no_terms](auto& f) { f.change_settings(no_terms); },
       DictationPurpose::MicrophoneTest, terms, true},
      {"no profile, dictation", [no_profile](auto& f) { f.change_settings(no_profile); }, DictationPurpose::Dictation,
       setup, true},
      {"a damaged vocabulary",
       [](auto& f) { std::ofstream(f.temp / "vocabulary.json") << "{\"schemaVersion\": 1, \"entries\": ["; },
       DictationPurpose::Dictation, ""},
      {"a poisoned control record",
       [](auto& f) {
         // The exception leaves the block while the guard is held, and unwinding then releases the
         // lock with the failure recorded. The next lock of the slot reports that, and the start
         // turns it into the "interrupted" message.
         try {
           auto held = lock(f.runtime->dictation.slot);
           throw std::runtime_error("a holder failed");
         } catch (const std::runtime_error&) {}
       },
       DictationPurpose::Dictation, interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so an obstacle from one row cannot cause the refusal of the next.
    Scene f;
    c.arrange(f);
    std::string expected = c.message;
    // An empty message in the table stands for the store's own error. It is read from the same
    // damaged file, so the test does not depend on the parser's wording.
    if (expected.empty()) expected = get_vocabulary(f.runtime->store).error().message;
    Result<AppState> begun = f.begin(true, kSessionId, c.purpose);
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error().message, expected);
    EXPECT_FALSE(f.test.commands->try_recv().has_value());
    EXPECT_FALSE(f.test.events->try_recv().has_value());
    AppState after = f.state();
    EXPECT_EQ(after.state, DictationState::Idle);
    EXPECT_EQ(after.running_session_id, std::nullopt);
    // Only the terms and setup refusals are kept in the state, where the user can read them. The
    // others go back to the caller alone and leave the error unset.
    EXPECT_EQ(after.error, c.shown_as_message ? std::optional(expected) : std::nullopt);
    if (c.shown_as_message) {
      EXPECT_TRUE(after.tab_visible);  // the screen tab shows the message
    }
    EXPECT_EQ(f.trace(), std::nullopt);
  }
}

// The counter stands at 8 while the start carries 7. That is not an error: the call succeeds with
// the idle snapshot, and neither the engine nor the slot nor the trace is touched.
TEST_F(DictationStartFixture, AStartForAnOlderSessionIdAnswersTheSnapshotAndChangesNothing) {
  runtime->dictation.session_counter = kSessionId + 1;  // a stop claimed a new id meanwhile
  Result<AppState> begun = begin(true, kSessionId);
  ASSERT_TRUE(begun.has_value()) << begun.error().message;
  EXPECT_EQ(begun->state, DictationState::Idle);
  EXPECT_EQ(begun->session_id, std::nullopt);
  EXPECT_FALSE(test.commands->try_recv().has_value());
  EXPECT_FALSE(control_unlocked().session_active);
  EXPECT_EQ(trace(), std::nullopt);
}

// Unlike the refusals in the table, this failure moves the state to Error. The slot must then be
// empty again, with no session, target or busy mark left, or the next start would be refused as
// already running.
TEST_F(DictationStartFixture, TheEngineShuttingDownFailsTheStartIntoTheErrorState) {
  test.engine->shutting_down = true;
  Result<AppState> begun = begin();
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().message, "Dictation engine is shutting down.");
  AppState after = state();
  EXPECT_EQ(after.state, DictationState::Error);
  EXPECT_EQ(after.error, "Dictation engine is shutting down.");
  EXPECT_EQ(after.running_session_id, std::nullopt);
  EXPECT_EQ(after.session_id, std::nullopt);
  DictationSlot& control = control_unlocked();
  EXPECT_FALSE(control.session_active);
  EXPECT_FALSE(control.target_captured);
  EXPECT_EQ(control.target_identity, nullptr);
  EXPECT_FALSE(control.busy.has_value());
}

TEST_F(DictationStartFixture, AStartResetsTheStateTracesTheTargetLaunchesAndGivesTheFocusBack) {
  {
    // Fills the state with leftovers of an earlier dictation, so each cleared field below proves a
    // reset and not a default. The block ends the guard before begin needs the same lock.
    auto held = lock_app_state(runtime->app_state).value();
    held->original_text = "old words";
    held->output_text = "Old words.";
    held->interim_text = "old";
    held->preview_text = "old preview";
    held->pre_model_text = "old words";
    held->guard_reason = "rules";
    held->cleanup_status = "model_busy";
    held->publication_stage = "proofread";
    held->recognition_warnings = {"a warning"};
    held->delivery_notice = "Text ready";
    held->error = "An old message.";
    held->result_session_id = 3;
    held->recognition_completeness = RecognitionCompleteness::Incomplete;
    held->can_copy_last = true;
    held->audio_level = 0.5F;
  }
  *lock(runtime->dictation.latest_id).value() = "old-record";
  *lock(runtime->dictation.last_text).value() = "Old words.";
  *lock(runtime->dictation.last_delivery_trace).value() = "an old trace";
  // Makes the trace below end in modifiers_held=true, which shows that the value is read at the
  // start and is not a constant.
  displays.set_modifiers_held(true);
  const std::uint64_t revision = runtime->store.revision->load();
  // The two counters move apart: the privacy one only with doNotSaveDictations.
  runtime->store.do_not_save_revision->store(revision + 5);

  Result<AppState> begun = begin();
  ASSERT_TRUE(begun.has_value()) << begun.error().message;
  EXPECT_EQ(begun->state, DictationState::Loading);
  // The two ids side by side: session_id is the engine's first session, 1, and running_session_id
  // is the caller's 7.
  EXPECT_EQ(begun->session_id, 1u);
  EXPECT_EQ(begun->running_session_id, kSessionId);
  EXPECT_TRUE(begun->tab_visible);
  EXPECT_TRUE(begun->tab_expanded);
  EXPECT_FALSE(begun->tab_temporary);
  EXPECT_FALSE(begun->can_copy_last);
  EXPECT_EQ(begun->audio_level, 0.0F);
  EXPECT_EQ(begun->original_text, "");
  EXPECT_EQ(begun->output_text, "");
  EXPECT_EQ(begun->interim_text, "");
  EXPECT_EQ(begun->preview_text, "");
  EXPECT_EQ(begun->pre_model_text, std::nullopt);
  EXPECT_EQ(begun->guard_reason, std::nullopt);
  EXPECT_EQ(begun->cleanup_status, std::nullopt);
  EXPECT_EQ(begun->publication_stage, std::nullopt);
  EXPECT_TRUE(begun->recognition_warnings.empty());
  EXPECT_EQ(begun->delivery_notice, std::nullopt);
  EXPECT_EQ(begun->error, std::nullopt);
  EXPECT_EQ(begun->result_session_id, std::nullopt);
  EXPECT_EQ(begun->recognition_completeness, std::nullopt);

  EXPECT_EQ(trace(),
            "capture external_target observed_pid=4242 capture_status=target_pid=4242 target_running=true "
            "accessibility=true modifiers_held=true");
  // The previous result is forgotten as soon as a new dictation starts, in line with can_copy_last
  // turning false, so the old text cannot be taken for the new one.
  EXPECT_EQ(**lock(runtime->dictation.latest_id), std::nullopt);
  EXPECT_EQ(**lock(runtime->dictation.last_text), std::nullopt);
  {
    DictationSlot& control = control_unlocked();
    EXPECT_TRUE(control.session_active);
    EXPECT_EQ(control.engine_session, 1u);
    EXPECT_EQ(control.session_id, kSessionId);
    EXPECT_TRUE(control.target_captured);
    EXPECT_EQ(control.target_pid, kTargetApp);
    EXPECT_NE(control.target_identity, nullptr);
    EXPECT_TRUE(control.busy.has_value());
    EXPECT_EQ(control.store_revision_at_start, revision);
    EXPECT_EQ(control.do_not_save_revision_at_start, revision + 5);
    EXPECT_FALSE(control.do_not_save);
  }

  DictationStart start = take_start();
  EXPECT_EQ(start.session, 1u);
  EXPECT_EQ(start.options.cleanup_mode, CleanupMode::Original);
  // The engine's options and the control slot must refer to the same target cells, since the
  // identity is filled in after the start and both sides need to see it.
  EXPECT_EQ(start.options.target, control_unlocked().target_identity->cells);
  std::vector<DictationEvent> events = events_but_levels();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DictationStarted>(events[0]));
  EXPECT_EQ(dictation_event_session(events[0]), 1u);

  // The focus goes back to the target three times while this application holds it.
  workspace.set_frontmost(::getpid());
  // Each pause counts from the previous attempt, so the activations come at 150, 500 and 1000 ms
  // after the start. Waiting for the sleeper first matters: if the clock moved before the thread
  // slept, its pause would begin late and the count would be off.
  for (auto [pause, count] : {std::pair{150ms, 1u}, std::pair{350ms, 2u}, std::pair{500ms, 3u}}) {
    testing::wait_for_waiter_due_in(clock.manual, pause);
    // Stopping 1 ms short shows that the attempt does not come early; the last millisecond then
    // releases it.
    advance(clock.manual, pause - 1ms);
    EXPECT_EQ(workspace.activations().size(), count - 1);
    advance(clock.manual, 1ms);
    // The activation happens on another thread once the clock has moved, so the count is polled
    // and not read at once.
    EXPECT_TRUE(eventually([&] { return workspace.activations().size() == count; })) << count;
  }
  EXPECT_EQ(workspace.activations().back().pid, kTargetApp);
}

// Steps through the level loop on the engine's clock, which is separate from the clock that times
// the focus attempts.
TEST_F(DictationStartFixture, TheListeningSessionReportsItsLevelEvery100MillisecondsAndZeroAfterTheStop) {
  ASSERT_TRUE(begin().has_value());
  DictationStart start = take_start();
  ASSERT_TRUE(std::holds_alternative<DictationStarted>(*test.next_event()));
  // The fake microphone plays a tone, so the capture's level soon rises above rest.
  ASSERT_TRUE(eventually([&] { return read_capture_level(*start.capture.level) > 0.0f; }));
  for (int report = 0; report < 3; ++report) {
    testing::wait_for_waiter_due_in(test.clock, 100ms);
    advance(test.clock, 99ms);
    // At 99 ms the queue must still be empty, which pins the interval at exactly 100 ms from both
    // sides.
    EXPECT_FALSE(test.events->try_recv().has_value());
    advance(test.clock, 1ms);
    std::optional<DictationEvent> level = test.next_event();
    ASSERT_TRUE(level && std::holds_alternative<DictationLevel>(*level));
    EXPECT_EQ(std::get<DictationLevel>(*level).session, 1u);
    EXPECT_GT(std::get<DictationLevel>(*level).level, 0.0f);
  }
  // The loop must already be waiting for its next tick when the stop comes. The stop event then
  // stands alone in the queue, and the closing zero follows at that tick and not at once.
  testing::wait_for_waiter_due_in(test.clock, 100ms);
  ASSERT_TRUE(end_dictation(*runtime, app(), SessionClaim{.engine_session = 1}).has_value());
  std::vector<DictationEvent> stopped = test.queued_events();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DictationStopRequested>(stopped[0]));
  advance(test.clock, 100ms);
  std::optional<DictationEvent> last = test.next_event();
  ASSERT_TRUE(last && std::holds_alternative<DictationLevel>(*last));
  EXPECT_EQ(std::get<DictationLevel>(*last).level, 0.0f);
}

// Turns the cue on, which ready_settings leaves off, and checks that the capture notes which of
// its frames the cue covers.
TEST_F(DictationStartFixture, TheStartCueIsMarkedInTheSessionsCapture) {
  change_settings([](Settings& s) { s.audio_cues = true; });
  ASSERT_TRUE(begin().has_value());
  DictationStart start = take_start();
  ASSERT_TRUE(testing::wait_for_sink_playing(*test.microphone.speakers));
  // The cue gets on only while the speakers take samples, so each poll also renders 480 more
  // frames. Waiting without rendering would run into the time limit.
  const bool marked = testing::eventually(
      [&] {
        (void)testing::render_sink(*test.microphone.speakers, 480, now(system_clock()));
        return (*lock(start.capture.shared->cue))->cue_marked;
      },
      testing::kThreadWaitBound, 2ms);
  EXPECT_TRUE(marked);
  // Only the length is fixed: 0.155 s at 16,000 frames a second gives 2480 frames. Where the
  // window begins depends on when the cue played.
  CueWindow cue = **lock(start.capture.shared->cue);
  // 155 ms of capture at 16 kHz.
  EXPECT_EQ(cue.cue_end_frame - cue.cue_start_frame, 2480u);
}

// Sends both commands in the same state, with no profile and this application in front. The
// dictation is refused and the microphone test starts.
TEST_F(DictationStartFixture, TheMicrophoneTestNeedsNoSetupProfileAndNoTarget) {
  change_settings([](Settings& s) { s.setup_profile.reset(); });
  workspace.set_frontmost(::getpid());
  EXPECT_EQ(call("start_dictation"), "error: SETUP_INCOMPLETE: Finish setup to start dictating.");
  std::string answer = call("test_microphone");
  // Failures come back as "error: " and a text, so an opening brace tells a JSON answer from a
  // refusal before it is parsed.
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  auto parsed = json::parse_document(answer, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["state"], "loading");
  // Still the first session: the refused start_dictation before it used up no number.
  EXPECT_EQ((*parsed)["sessionId"], 1);
  DictationStart start = take_start();
  EXPECT_EQ(start.session, 1u);
  DictationSlot& control = control_unlocked();
  EXPECT_FALSE(control.target_captured);
  EXPECT_EQ(control.target_identity, nullptr);  // no identity thread
  // Only the beginning is compared. The target application still runs, yet the trace says
  // target=none, because this application was in front.
  EXPECT_TRUE(trace()->starts_with("capture own_app observed_pid=" + std::to_string(::getpid()) +
                                   " capture_status=target=none "));
}

// The command carries no pid. The target must come from the workspace, where the constructor put
// 4242 in front.
TEST_F(DictationStartFixture, StartDictationTakesTheApplicationInFrontAsItsTarget) {
  std::string answer = call("start_dictation");
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  DictationStart start = take_start();
  DictationSlot& control = control_unlocked();
  EXPECT_TRUE(control.target_captured);
  EXPECT_EQ(control.target_pid, kTargetApp);
  EXPECT_NE(control.target_identity, nullptr);
}

// The engine session decides when the claim has one: 1 stops despite the wrong session id 99, and
// 2 is ignored despite the right id 7. The session id counts only when no engine session is given.
// An ignored stop is a success that returns the unchanged state.
TEST(EndDictation, AStopIsIgnoredOrTakenByItsClaim) {
  using enum DictationState;
  struct Case {
    const char* name;
    std::function<void(DictationStartFixture&)> arrange;
    SessionClaim claim;
    bool stops;
  };
  auto nothing = [](DictationStartFixture&) {};
  const Case cases[] = {
      {"its engine session", nothing, {.engine_session = 1, .session_id = 99}, true},
      {"another engine session", nothing, {.engine_session = 2, .session_id = kSessionId}, false},
      {"its session id", nothing, {.engine_session = std::nullopt, .session_id = kSessionId}, true},
      {"another session id", nothing, {.engine_session = std::nullopt, .session_id = kSessionId + 1}, false},
      {"while cleaning",
       [](auto& f) { lock_app_state(f.runtime->app_state).value()->state = Cleaning; },
       {.engine_session = 1, .session_id = kSessionId},
       false},
      {"while delivering",
       [](auto& f) { f.control_unlocked().final_text_copying = true; },
       {.engine_session = 1, .session_id = kSessionId},
       false},
      {"no dictation active",
       [](auto& f) { f.control_unlocked().session_active = false; },
       {.engine_session = 1, .session_id = kSessionId},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene f;
    ASSERT_TRUE(f.begin().has_value());
    DictationStart start = f.take_start();
    (void)f.test.queued_events();
    c.arrange(f);
    // Read after the arrangement, which may itself change the state, as the cleaning row does.
    const DictationState before = f.state().state;
    Result<AppState> ended = end_dictation(*f.runtime, f.app(), c.claim);
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    EXPECT_EQ(ended->state, c.stops ? Finishing : before);
    // A stop that is taken must show in the capture's flag, the session's flag and the time stamp
    // alike; an ignored one may touch none of them.
    EXPECT_EQ(start.capture.stop_flag->load(), c.stops);
    EXPECT_EQ(start.stop_requested->load(), c.stops);
    EXPECT_EQ(lock(*start.stop.stop_requested_at).value()->has_value(), c.stops);
    std::vector<DictationEvent> events = f.events_but_levels();
    EXPECT_EQ(events.size(), c.stops ? 1u : 0u);
    if (c.stops) {
      EXPECT_TRUE(std::holds_alternative<DictationStopRequested>(events[0]));
      EXPECT_EQ(dictation_event_session(events[0]), 1u);
    }
  }
}

// A repeated stop succeeds and still reports Finishing, but the first one keeps its effect: one
// event and one time stamp.
TEST_F(DictationStartFixture, ASecondStopSendsNoSecondStopEvent) {
  ASSERT_TRUE(begin().has_value());
  DictationStart start = take_start();
  (void)test.queued_events();
  ASSERT_TRUE(end_dictation(*runtime, app(), SessionClaim{.engine_session = 1}).has_value());
  const Instant stamped = **lock(*start.stop.stop_requested_at).value();
  // Moves the clock so that a second stamp would differ by 30 ms; without this step an overwritten
  // stamp would look the same.
  advance(test.clock, 30ms);
  Result<AppState> again = end_dictation(*runtime, app(), SessionClaim{.engine_session = 1});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->state, DictationState::Finishing);
  EXPECT_EQ(**lock(*start.stop.stop_requested_at).value(), stamped);
  std::vector<DictationEvent> events = events_but_levels();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DictationStopRequested>(events[0]));
}

TEST_F(DictationStartFixture, AStopWithTheSessionGoneSaysNoDictationIsActive) {
  ASSERT_TRUE(begin().has_value());
  DictationStart start = take_start();
  // Removes the engine's session while the control slot still counts the dictation as active. Here
  // the stop is an error, whereas a slot that is no longer active, as in the table above, makes it
  // a quiet success.
  lock(*test.engine->session).value()->reset();
  Result<AppState> ended = end_dictation(*runtime, app(), SessionClaim{.engine_session = 1});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "No dictation is active.");
}

// Checks the text that follows "capture " in a start's trace. The front application and the target
// vary separately: in the second row this process is in front while the target 5151 is not
// running.
TEST(PasteTarget, DescribesTheFrontmostApplicationTheTargetTrustAndModifiers) {
  testing::FakeWorkspace workspace;
  testing::FakeDisplays displays;
  workspace.set_running(kTargetApp);
  struct Case {
    std::optional<pid_t> frontmost;
    std::optional<pid_t> target;
    bool trusted;
    bool modifiers;
    std::string text;
  };
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {kTargetApp, kTargetApp, true, false,
       "external_target observed_pid=4242 capture_status=target_pid=4242 target_running=true accessibility=true "
       "modifiers_held=false"},
      {::getpid(), 5151, false, true,
       "own_app observed_pid=" + self +
           " capture_status=target_pid=5151 target_running=false accessibility=false modifiers_held=true"},
      {std::nullopt, std::nullopt, true, false,
       "no_foreground observed_pid=0 capture_status=target=none accessibility=true modifiers_held=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The description takes only the target as an argument; front application, trust and modifiers
    // are read from the surroundings, so they are set before each call.
    workspace.set_frontmost(c.frontmost);
    set_accessibility_trusted(c.trusted);
    displays.set_modifiers_held(c.modifiers);
    EXPECT_EQ(describe_paste_target(c.target), c.text);
  }
  set_accessibility_trusted(true);
}

// The recognition log is installed once per process: the dictation runs in a child that installs
// a fresh folder, starts, and stops twice.
MURMLET_CHILD_ROUTINE(dictation_start_traces) {
  // The one argument is the folder the parent passes after the child option. Installing comes
  // before the dictation, so that its first event is already logged.
  install_recognition_diagnostics(argv[0]);
  Scene run;
  // Each step that fails has its own exit status, so the parent's failed check tells which call
  // went wrong.
  if (!run.begin()) return 10;
  DictationStart start = run.take_start();
  if (!end_dictation(*run.runtime, run.app(), SessionClaim{.engine_session = 1})) return 11;
  if (!end_dictation(*run.runtime, run.app(), SessionClaim{.engine_session = 1})) return 12;
  return 0;
}

// Reads the child's log after it has ended and keeps just the two events of interest, so other
// lines may come and go without breaking the test.
TEST(DictationTraces, AStartTracesCaptureStartAndTwoStopsTraceOneStopRequest) {
  testing::TempDir folder;
  auto run =
      testing::run_program(testing::test_binary_path(),
                           {testing::test_binary_path(), "--child=dictation_start_traces", folder.path().string()});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  std::vector<std::pair<std::string, std::string>> dictation_lines;  // event, model
  std::ifstream log(folder / "recognition.jsonl");
  for (std::string line; std::getline(log, line);) {
    auto parsed = json::parse_document(line, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(parsed) << line;
    std::string event = (*parsed)["event"].get<std::string>();
    if (event == "capture-start" || event == "stop-requested") {
      EXPECT_EQ((*parsed)["session"], 1);
      dictation_lines.emplace_back(event, (*parsed)["model"].get<std::string>());
    }
  }
  // Two stops leave one stop-requested line. The model name stands on the capture-start line only;
  // the stop line carries an empty one.
  EXPECT_EQ(dictation_lines, (std::vector<std::pair<std::string, std::string>>{{"capture-start", "moonshine-medium"},
                                                                               {"stop-requested", ""}}));
}

}  // namespace
}  // namespace murmlet
