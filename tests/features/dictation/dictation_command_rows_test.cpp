// The dictation control commands as the front end calls them: which engine operation each one
// reaches in each dictation state, the claim that voids a start queued before a stop, the discard
// of a running dictation and the target of the screen tab's record button.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "commands/commands.h"
#include "dictation/dictation.h"
#include "dictation/frontmost_app.h"
#include "features/dictation/dictation_hotkey.h"
#include "features/dictation/dictation_start.h"
#include "json/json.h"
#include "shell/async_runtime.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/model_fixtures.h"
#include "support/test_dictation_engine.h"
#include "support/window_fixture.h"
#include "windows/cursor_window.h"
#include "windows/main_window.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Each scene's session counter starts here, and a start is begun with the same number. A claim
// raises the counter to 8, which leaves a start that read 7 out of date.
constexpr std::uint64_t kControlsStartNumber = 7;
constexpr pid_t kLastActivatedApp = 5353;

// Settings with which the starts in these tests are accepted. Cues and the cursor indicator are
// off; the test that needs the indicator turns it on itself.
Settings settings_ready_to_dictate() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-01-05T09:03:07Z";
  settings.setup_profile = SetupProfile::Balanced;
  settings.cleanup_mode = CleanupMode::Original;  // no punctuation pre-warm
  settings.audio_cues = false;
  settings.cursor_indicator = false;
  return settings;
}

// A front-end call's answer, once it comes.
struct PendingCall {
  std::future<Result<std::string>> answer;

  // The JSON text, or "error: " and the text.
  std::string text() {
    // The wait is bounded, so a command that does not reply fails its test with a text no
    // expectation matches instead of hanging it. get() then empties the future, so text() can be
    // asked once.
    if (answer.wait_for(60s) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? *result : "error: " + result.error().message;
  }
};

// A whole application with a test engine in place of the real one. The tests build it as a local
// object, not through TEST_F, so a table can have a new one for every cell.
struct ControlsScene : testing::WindowFixture {
  testing::FreshResourceState fresh;
  testing::TestDictationEngine test;
  // The start of the session begun for the scene, held as the session thread would hold it.
  std::optional<DictationStart> running;

  ControlsScene() {
    runtime->dictation.engine = test.engine;
    runtime->dictation.session_counter = kControlsStartNumber;
    // No application is in front at first, so a record click can take its target only from the
    // last activated one until a test says otherwise.
    workspace.set_frontmost(std::nullopt);
    lock_app_state(runtime->app_state).value()->settings = settings_ready_to_dictate();
    testing::place_moonshine_model(temp / "models", settings_ready_to_dictate().asr_model);
  }
  ~ControlsScene() override {
    // Ends the held start before the runtime gives up the engine. Left to member destruction it
    // would go later, because members are destroyed after this body has run.
    running.reset();
    runtime->dictation.engine.reset();
  }
  // gtest's Test class leaves this pure virtual; the empty body is what allows a scene to be
  // created inside a test.
  void TestBody() override {}

  AppState state() { return AppState(**lock_app_state(runtime->app_state)); }
  // The guard ends with this statement, so the reference is used without the lock. The tests do so
  // before a command is sent or after its answer has come.
  DictationSlot& control_unlocked() { return *lock(runtime->dictation.slot).value(); }

  PendingCall send(const std::string& command, json::Value args = json::Value::object()) {
    // Shared, because send can return before the answer is there and the reply has to keep the
    // promise alive until then. A promise cannot be copied, so the reply holds a pointer to it.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    PendingCall pending{promise->get_future()};
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", command, std::move(args)};
    // A command that is not handled is taken to bring no reply, so the promise is fulfilled here;
    // otherwise the caller would wait out its full minute.
    if (dispatch_ipc_command(app(), call, reply) != shell::CommandHandling::Handled) {
      promise->set_value(fail("unhandled"));
    }
    return pending;
  }
  std::string call(const std::string& command, json::Value args = json::Value::object()) {
    return send(command, std::move(args)).text();
  }

  // Begins a dictation for real (engine session 1) and holds its start; the events it sent so
  // far are dropped.
  void begin_running_dictation(DictationState state) {
    Result<AppState> begun =
        begin_dictation(runtime, app(), false, 0, kControlsStartNumber, DictationPurpose::Dictation);
    ASSERT_TRUE(begun.has_value()) << begun.error().message;
    // Takes the start off the queue as the session thread would; left there, reached() would
    // report it as a launch by the command under test.
    std::optional<DictationCommand> command = test.next_command();
    ASSERT_TRUE(command && std::holds_alternative<DictationStart>(*command));
    // Kept for its flags: reached() and the cancel test read from them what the session was told.
    running.emplace(std::move(std::get<DictationStart>(*command)));
    (void)test.queued_events();
    // The state is set by hand because the test stands in for the session thread that would move
    // it on from loading.
    auto held = lock_app_state(runtime->app_state).value();
    held->state = state;
    // The tab's flags are the set_screen_tab column's to show.
    held->tab_visible = false;
  }

  // The engine operation a command reached, from what the session thread and the publisher
  // would have received.
  std::string reached() {
    std::vector<std::string> seen;
    // Both queues are emptied as they are read, so an operation taken from them is reported once.
    // The cleanup flag further down is only read, not reset, and would be reported again by a
    // second call.
    while (auto command = test.commands->try_recv()) {
      if (std::holds_alternative<DictationStart>(*command)) seen.emplace_back("launch");
    }
    for (const DictationEvent& event : test.queued_events()) {
      if (std::holds_alternative<DictationStopRequested>(event)) seen.emplace_back("stop");
      if (std::holds_alternative<DictationCancelled>(event)) seen.emplace_back("discard");
    }
    if (running && running->cleanup_stop && running->cleanup_stop->load()) seen.emplace_back("cleanup stop");
    if (seen.empty()) return "nothing";
    std::string joined = seen.front();
    for (std::size_t i = 1; i < seen.size(); ++i) joined += "+" + seen[i];
    return joined;
  }
};

// "<operation reached> <state answered>", or the error text.
std::string control_outcome(ControlsScene& scene, const std::string& answer) {
  // A refusal is returned before reached() is called, which leaves the queues for the caller to
  // check.
  if (answer.starts_with("error: ")) return answer;
  auto parsed = json::parse_document(answer, json::DuplicateKeys::Refuse);
  if (!parsed) return "unreadable " + answer;
  std::string text = scene.reached() + " " + (*parsed)["state"].get<std::string>();
  if (scene.state().tab_visible && (*parsed)["tabVisible"] == true) text += " tab";
  return text;
}

// Twelve rows, six states with and without a copy running, times seven commands give 84 scenes.
TEST(DictationControls, EachCommandReachesTheOperationItsStateCallsFor) {
  using enum DictationState;
  const std::string running = "error: Dictation is already running.";
  const std::string copying = "error: The final text is already being copied.";
  const char* const commands[] = {"start_dictation",  "test_microphone",   "stop_dictation", "stop_cleanup",
                                  "cancel_dictation", "screen_tab_record", "set_screen_tab"};
  struct Row {
    DictationState state;
    bool final_text_copying;
    std::vector<std::string> outcomes;  // in the order of `commands`
  };
  // The record button follows the state: it starts in idle and error, stops in loading and
  // listening and does nothing in finishing and cleaning. stop_dictation differs from it in
  // finishing, where it still sends a stop. stop_cleanup acts in cleaning alone. While final text
  // is being copied, nothing reaches the engine: starts and cancels are refused, and both stop
  // commands answer the unchanged state even with a session running. Showing the tab works
  // throughout.
  const std::vector<Row> rows = {
      {Idle,
       false,
       {"launch loading tab", "launch loading tab", "nothing idle", "nothing idle", "nothing idle",
        "launch loading tab", "nothing idle tab"}},
      {Loading,
       false,
       {running, running, "stop finishing", "nothing loading", "discard idle", "stop finishing",
        "nothing loading tab"}},
      {Listening,
       false,
       {running, running, "stop finishing", "nothing listening", "discard idle", "stop finishing",
        "nothing listening tab"}},
      {Finishing,
       false,
       {running, running, "stop finishing", "nothing finishing", "discard idle", "nothing finishing",
        "nothing finishing tab"}},
      {Cleaning,
       false,
       {running, running, "nothing cleaning", "cleanup stop cleaning", "discard idle", "nothing cleaning",
        "nothing cleaning tab"}},
      {Error,
       false,
       {"launch loading tab", "launch loading tab", "nothing error", "nothing error", "nothing error",
        "launch loading tab", "nothing error tab"}},
      {Idle, true, {running, running, "nothing idle", "nothing idle", copying, running, "nothing idle tab"}},
      {Loading,
       true,
       {running, running, "nothing loading", "nothing loading", copying, "nothing loading", "nothing loading tab"}},
      {Listening,
       true,
       {running, running, "nothing listening", "nothing listening", copying, "nothing listening",
        "nothing listening tab"}},
      {Finishing,
       true,
       {running, running, "nothing finishing", "nothing finishing", copying, "nothing finishing",
        "nothing finishing tab"}},
      {Cleaning,
       true,
       {running, running, "nothing cleaning", "nothing cleaning", copying, "nothing cleaning", "nothing cleaning tab"}},
      {Error, true, {running, running, "nothing error", "nothing error", copying, running, "nothing error tab"}},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < std::size(commands); ++i) {
      SCOPED_TRACE(::testing::Message() << dictation_state_name(row.state)
                                        << (row.final_text_copying ? " while copying, " : ", ") << commands[i]);
      // A new scene for each cell keeps the queues, counter and slot of one command from reaching
      // the next.
      ControlsScene scene;
      // Idle and error need no session. The other states get a real one, or a stop and a cancel
      // would find nothing to act on.
      if (row.state == Idle || row.state == Error) {
        lock_app_state(scene.runtime->app_state).value()->state = row.state;
      } else {
        scene.begin_running_dictation(row.state);
      }
      // Set after the session has begun, since a start is refused while a copy runs.
      scene.control_unlocked().final_text_copying = row.final_text_copying;
      const AppState before = scene.state();
      json::Value args = json::Value::object();
      if (std::string_view(commands[i]) == "set_screen_tab") args = {{"visible", true}};
      const std::string answer = scene.call(commands[i], args);
      EXPECT_EQ(control_outcome(scene, answer), row.outcomes[i]) << answer;
      if (answer.starts_with("error: ")) {
        // A refusal changes nothing of the dictation.
        EXPECT_EQ(scene.state().state, before.state);
        EXPECT_EQ(scene.state().session_id, before.session_id);
        EXPECT_EQ(scene.reached(), "nothing");
      }
    }
  }
}

// A blocking pool whose every thread waits on a latch, so that the jobs queued meanwhile run only
// once it opens.
struct HeldBlockingPool {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t waiting = 0;
  bool open = false;

  void hold(const shell::App& app) {
    // One job for each thread the pool may have, so that none is left for a later job.
    for (std::size_t i = 0; i < shell::kMaxBlockingThreads; ++i) {
      ASSERT_TRUE(shell::spawn_blocking(app, [this] {
                    std::unique_lock lock(mutex);
                    ++waiting;
                    changed.notify_all();
                    changed.wait(lock, [this] { return open; });
                  }).has_value());
    }
    std::unique_lock lock(mutex);
    // Waits until the jobs have all started; one still in the queue would spoil the count of
    // queued jobs that the test checks next.
    ASSERT_TRUE(changed.wait_for(lock, 120s, [this] { return waiting == shell::kMaxBlockingThreads; }))
        << "every thread of the blocking pool waiting on the latch";
  }
  void release() {
    std::scoped_lock lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Opens the latch even if a fatal assertion leaves the test early, so the pool's threads do not
  // wait forever.
  ~HeldBlockingPool() { release(); }
};

// A start reads the session counter early and launches later, on the blocking pool. Holding the
// pool keeps it between the two: it has read 7, the stop raises the counter to 8, and when the
// start's step runs at last its number is out of date.
TEST(DictationControls, AStopClaimedWhileAStartWaitsForThePoolVoidsTheStart) {
  ControlsScene scene;
  // Declared after the scene and so destroyed before it: the threads are let go before the
  // application is torn down.
  HeldBlockingPool pool;
  pool.hold(scene.app());
  PendingCall start = scene.send("start_dictation");
  // The start has read its number once its blocking step waits behind the held pool; only then is
  // the stop sent, so that its claim comes after that read.
  ASSERT_TRUE(eventually([&] { return shell::detail::queued_blocking_jobs(scene.app()) == 1; }))
      << "the start's blocking step queued behind the held pool";
  PendingCall stop = scene.send("stop_dictation");
  // The stop's claim is taken on its task, before its blocking step could run.
  ASSERT_TRUE(
      eventually([&] { return scene.runtime->dictation.session_counter.load() == kControlsStartNumber + 1; }, 120s))
      << "the stop's claim advancing the session counter while the pool is held";
  pool.release();
  // The voided start is no error. It answers the current state, idle, as the stop does.
  for (PendingCall* call : {&start, &stop}) {
    std::string answer = call->text();
    auto parsed = json::parse_document(answer, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(parsed) << answer;
    EXPECT_EQ((*parsed)["state"], "idle");
  }
  EXPECT_EQ(scene.reached(), "nothing");
  EXPECT_FALSE(scene.control_unlocked().session_active);
}

TEST(DictationControls, ACancelThrowsTheListeningDictationAway) {
  ControlsScene scene;
  lock_app_state(scene.runtime->app_state).value()->settings.cursor_indicator = true;
  scene.begin_running_dictation(DictationState::Listening);
  ASSERT_TRUE(show_cursor_window(scene.app()).has_value());
  {
    // Gives the result fields checked below values unlike their cleared ones, so that the checks
    // cannot pass on defaults.
    auto held = lock_app_state(scene.runtime->app_state).value();
    held->original_text = "heard words";
    held->output_text = "Heard words.";
    held->interim_text = "heard";
    held->preview_text = "Heard";
    held->pre_model_text = "heard words";
    held->publication_stage = "proofread";
    held->guard_reason = "rules";
    held->cleanup_status = "model_busy";
    held->recognition_warnings = {"a warning"};
    held->delivery_notice = "Text ready";
    held->result_session_id = 3;
    held->recognition_completeness = RecognitionCompleteness::Incomplete;
    held->can_copy_last = true;
    held->audio_level = 0.5F;
  }

  // A claim for another dictation changes nothing.
  Result<AppState> other = discard_current_dictation(*scene.runtime, scene.app(), SessionClaim{.engine_session = 2});
  // The running dictation is engine session 1, so a claim for 2 does not fit. That is answered
  // with the current state, not with an error.
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_EQ(other->state, DictationState::Listening);
  EXPECT_EQ(other->output_text, "Heard words.");
  EXPECT_TRUE(scene.control_unlocked().session_active);
  EXPECT_EQ(scene.reached(), "nothing");

  // Counts the snapshots published by the first cancel alone; the listener is removed right after
  // it, before the local it refers to goes out of scope.
  std::size_t published = 0;
  shell::ListenerId listener = shell::listen_event(shell::event_sink(scene.app()), std::string(kAppStateEvent),
                                                   [&published](std::string_view) { ++published; });
  std::string answer = scene.call("cancel_dictation");
  shell::unlisten_event(shell::event_sink(scene.app()), listener);
  auto parsed = json::parse_document(answer, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(parsed) << answer;
  EXPECT_EQ(published, 1u);
  const json::Value& snapshot = *parsed;
  EXPECT_EQ(snapshot["state"], "idle");
  for (const char* absent : {"sessionId", "resultSessionId", "recognitionCompleteness", "deliveryNotice",
                             "preModelText", "publicationStage", "guardReason", "cleanupStatus"}) {
    EXPECT_TRUE(snapshot[absent].is_null()) << absent;
  }
  for (const char* empty : {"originalText", "outputText", "interimText", "previewText"}) {
    EXPECT_EQ(snapshot[empty], "") << empty;
  }
  EXPECT_EQ(snapshot["recognitionWarnings"], json::Value::array());
  EXPECT_EQ(snapshot["canCopyLast"], false);
  EXPECT_EQ(snapshot["audioLevel"], 0);
  EXPECT_EQ(scene.state().running_session_id, std::nullopt);

  // The session was taken out of the engine and told to end, the control record let it go and
  // the cursor window is gone.
  EXPECT_EQ(scene.reached(), "discard");
  EXPECT_FALSE(lock(*scene.test.engine->session).value()->has_value());
  // The held start has the flags the session would watch, so both being set is how it would learn
  // to end.
  EXPECT_TRUE(scene.running->cancel->load());
  EXPECT_TRUE(scene.running->capture.stop_flag->load());
  {
    DictationSlot& control = scene.control_unlocked();
    EXPECT_FALSE(control.session_active);
    EXPECT_FALSE(control.target_captured);
    EXPECT_EQ(control.target_identity, nullptr);
    EXPECT_FALSE(control.busy.has_value());
  }
  EXPECT_FALSE(shell::find_window(scene.app(), kCursorWindowLabel).has_value());

  // With nothing left, a second cancel answers the snapshot and publishes nothing.
  EXPECT_NE(scene.call("cancel_dictation").find("\"state\":\"idle\""), std::string::npos);
  EXPECT_EQ(scene.reached(), "nothing");
}

TEST(DictationControls, APoisonedLockRefusesTheCancel) {
  const std::string interrupted = "An operation was interrupted. Restart Murmlet before continuing.";
  for (bool poison_state : {false, true}) {
    SCOPED_TRACE(poison_state ? "the application state" : "the control record");
    ControlsScene scene;
    scene.begin_running_dictation(DictationState::Listening);
    try {
      // The guard is destroyed while the exception unwinds, which marks its lock as poisoned. The
      // throw in this branch skips the second lock, so each pass poisons exactly one.
      if (poison_state) {
        auto held = lock_app_state(scene.runtime->app_state);
        throw std::runtime_error("a holder failed");
      }
      auto held = lock(scene.runtime->dictation.slot);
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {}
    // Session 1 is the one running, so the claim fits and the refusal can be put down to the lock.
    Result<AppState> answer = discard_current_dictation(*scene.runtime, scene.app(), SessionClaim{.engine_session = 1});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, interrupted);
    EXPECT_EQ(scene.reached(), "nothing");
  }
}

TEST(ScreenTabRecord, TheTargetComesFromTheFrontOrTheLastActivatedApplication) {
  testing::FakeWorkspace workspace;
  workspace.set_running(kLastActivatedApp);
  workspace.set_running(4242);
  const pid_t self = ::getpid();
  struct Case {
    const char* name;
    bool main_focused;  // a failed focus query reads as false
    std::optional<pid_t> frontmost;
    pid_t last_activated;
    std::optional<pid_t> target;
  };
  // An application in front other than this one is taken whether or not the main window has the
  // focus. With this one in front, focus decides: focused gives no target, unfocused falls back to
  // the last activated, here 5353. The fallback has to be running and must not be this
  // application; 6161 was not set as running, and 0 stands for none.
  const Case cases[] = {
      {"main window focused, this application in front", true, self, kLastActivatedApp, std::nullopt},
      {"main window focused, another application in front", true, 4242, kLastActivatedApp, 4242},
      {"another application in front", false, 4242, kLastActivatedApp, 4242},
      {"only a last activated application that runs", false, std::nullopt, kLastActivatedApp, kLastActivatedApp},
      {"this application in front, the last activated one runs", false, self, kLastActivatedApp, kLastActivatedApp},
      {"the last activated application is this one", false, std::nullopt, self, std::nullopt},
      {"the last activated application is gone", false, std::nullopt, 6161, std::nullopt},
      {"no application was activated", false, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace.set_frontmost(c.frontmost);
    EXPECT_EQ(choose_screen_tab_target(c.main_focused, c.last_activated), c.target);
  }
}

TEST(ScreenTabRecord, OnlyAMainWindowThatHasTheFocusCounts) {
  ControlsScene scene;
  EXPECT_FALSE(main_window_focused(scene.app()));
  Result<shell::Window> main = shell::create_window(
      scene.app(), shell::WindowOptions{.label = std::string(kMainWindowLabel), .url = "index.html", .focused = false});
  ASSERT_TRUE(main.has_value()) << main.error().message;
  scene.flush_main_thread();
  ASSERT_TRUE(shell::hide_window(*main).has_value());
  EXPECT_FALSE(main_window_focused(scene.app()));
  ASSERT_TRUE(shell::focus_window(*main).has_value());
  EXPECT_TRUE(main_window_focused(scene.app()));
}

TEST(ScreenTabRecord, AClickStartsASecondStopsAndOneWhileFinishingDoesNothing) {
  ControlsScene scene;
  scene.workspace.set_running(kLastActivatedApp);
  remember_frontmost_app(kLastActivatedApp);

  std::string started = scene.call("screen_tab_record");
  ASSERT_NE(started.find("\"state\":\"loading\""), std::string::npos) << started;
  std::optional<DictationCommand> command = scene.test.next_command();
  ASSERT_TRUE(command && std::holds_alternative<DictationStart>(*command));
  // Taking the start off the queue also keeps it out of the next reached(), which has to see the
  // stop alone.
  scene.running.emplace(std::move(std::get<DictationStart>(*command)));
  {
    DictationSlot& control = scene.control_unlocked();
    EXPECT_TRUE(control.target_captured);
    EXPECT_EQ(control.target_pid, kLastActivatedApp);
  }
  (void)scene.test.queued_events();

  std::string stopped = scene.call("screen_tab_record");
  EXPECT_NE(stopped.find("\"state\":\"finishing\""), std::string::npos) << stopped;
  EXPECT_EQ(scene.reached(), "stop");

  // Read after the stop, which may claim a number of its own; the third click must not add one.
  const std::uint64_t counter = scene.runtime->dictation.session_counter.load();
  std::string ignored = scene.call("screen_tab_record");
  EXPECT_NE(ignored.find("\"state\":\"finishing\""), std::string::npos) << ignored;
  EXPECT_EQ(scene.reached(), "nothing");
  EXPECT_EQ(scene.runtime->dictation.session_counter.load(), counter) << "no claim outside loading and listening";
}

TEST(ScreenTabRecord, WithTheMainWindowFocusedTheStartHasNoTarget) {
  ControlsScene scene;
  scene.workspace.set_running(kLastActivatedApp);
  remember_frontmost_app(kLastActivatedApp);
  // The remembered application is running and would be the target, as in the test above; this
  // application in front with its main window focused rules it out.
  scene.workspace.set_frontmost(::getpid());
  ASSERT_TRUE(shell::create_window(scene.app(),
                                   shell::WindowOptions{.label = std::string(kMainWindowLabel), .url = "index.html"})
                  .has_value());
  scene.flush_main_thread();
  ASSERT_TRUE(main_window_focused(scene.app()));

  std::string started = scene.call("screen_tab_record");
  ASSERT_NE(started.find("\"state\":\"loading\""), std::string::npos) << started;
  std::optional<DictationCommand> command = scene.test.next_command();
  ASSERT_TRUE(command && std::holds_alternative<DictationStart>(*command));
  scene.running.emplace(std::move(std::get<DictationStart>(*command)));
  EXPECT_FALSE(scene.control_unlocked().target_captured);
}

}  // namespace
}  // namespace murmlet
