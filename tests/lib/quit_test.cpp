#include "lib/quit.h"

#include <signal.h>

#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "ai/ai_operations.h"
#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/dictation.h"
#include "features/cleanup/cleanup_prewarm.h"
#include "features/dictation/dictation_start.h"
#include "features/recording/stop_recording.h"
#include "json/json.h"
#include "lib/application_run.h"
#include "lib/startup_tasks.h"
#include "meetings/meeting_ai.h"
#include "meetings/meeting_record.h"
#include "recording/active_recording.h"
#include "resources/resource_state.h"
#include "shell/web_assets.h"
#include "store/recognition_diagnostics.h"
#include "support/child_test.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/moonshine_dictation.h"
#include "support/recognition_log.h"
#include "support/running_recording.h"
#include "support/running_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Builds a runtime whose store lies in the caller's folder, with the subfolders in place
// beforehand. The folder has to outlive the runtime.
std::shared_ptr<Runtime> runtime_in(const TempDir& data) {
  for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
    fs::create_directories(data / folder);
  }
  return std::make_shared<Runtime>(make_data_store(data.path()),
                                   initial_app_state(default_settings(), std::nullopt, PermissionState::Unsupported));
}

// A dictation engine whose session thread is the test, with a session listening: it receives the
// shutdown message and acknowledges only when told to.
struct SilentSession {
  std::shared_ptr<DictationEngine> engine = std::make_shared<DictationEngine>();
  // The receiving end is kept by the test, so a message stays queued until the test looks at it.
  std::optional<Receiver<DictationCommand>> commands;
  // The session gets a copy of this handle, but the flags behind it are shared, so the test sees
  // here what the quit does to the session.
  CaptureControl capture;

  SilentSession() {
    auto [sender, receiver] = make_channel<DictationCommand>();
    engine->commands = std::move(sender);
    *lock(*engine->session).value() =
        ActiveSession{.capture = capture, .session = 1, .cancel = capture.shared->abort_flag};
    commands = std::move(receiver);
  }
};

// Leaves the mutex poisoned: the guard is released while the exception unwinds, which marks the
// holder as failed. The exception itself is swallowed, so the caller goes on.
void poison(PoisonableMutex<std::shared_ptr<MicrophoneCheck>>& mutex) {
  try {
    auto guard = lock(mutex);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {}
}

TEST(QuitSequence, StopsTheBackgroundWorkAndExitsOnceDictationAcknowledgesOrAfterFiveSeconds) {
  testing::FreshResourceState fresh;
  TempDir data;
  auto runtime = runtime_in(data);
  SilentSession session;
  runtime->dictation.engine = session.engine;
  // Each flag is shared between the test and a place where cancellable work is registered. If it
  // later reads true, the quit has looked in that place.
  auto meeting_flag = std::make_shared<std::atomic<bool>>(false);
  (*lock(*runtime->meetings.operations).value())["meeting-1"] = meeting_flag;
  auto title_flag = std::make_shared<std::atomic<bool>>(false);
  *lock(runtime->title_worker->job).value() = title_flag;
  // This slot and the next belong to the process and not to the runtime, so the test empties them
  // at its end; otherwise its flags would remain for the tests after it.
  auto ai_flag = std::make_shared<std::atomic<bool>>(false);
  *lock(sign_in_cancel_slot()).value() = ai_flag;
  auto review_flag = std::make_shared<std::atomic<bool>>(false);
  *lock(vocabulary_review_cancel_slot()).value() = review_flag;
  {
    // The inner scope gives the lock back before the quit starts, since the quit has to clear
    // these fields itself. The values matter just for being present.
    auto resources = lock_resource_state().value();
    resources->loaded_speech_model = "moonshine-medium";
    resources->active_text_job = "notes";
    resources->speech_idle_since = Instant{} + 5s;
  }
  ManualClock manual = make_manual_clock();
  testing::RunningShell shell;

  start_quit_sequence(shell.app(), runtime, QuitOptions{.clock = manual});
  // The quit now waits for the session's acknowledgement, which never comes.
  wait_for_waiters(manual, 1);
  EXPECT_TRUE(session.capture.shared->abort_flag->load());  // the listening session was cancelled
  EXPECT_TRUE(session.capture.stop_flag->load());
  // The session is taken out of the engine at once, without waiting for its thread to confirm.
  EXPECT_FALSE(lock(*session.engine->session).value()->has_value());
  EXPECT_TRUE(session.engine->shutting_down.load());
  EXPECT_TRUE(meeting_flag->load());
  EXPECT_TRUE(title_flag->load());
  EXPECT_TRUE(ai_flag->load());
  EXPECT_TRUE(review_flag->load());
  // The shutdown message was sent even though nobody reads the channel, so the wait that follows
  // is for the answer and not for the sending.
  auto message = session.commands->try_recv();
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(std::holds_alternative<DictationShutdown>(*message));

  // 4999 ms is one short of the bound. The waiter must still be there and no exit may come; the
  // next step of 1 ms makes it 5000 and lets the quit go on.
  advance(manual, 4999ms);
  wait_for_waiters(manual, 1);
  EXPECT_EQ(shell.wait_for_exit(50ms), std::nullopt);
  advance(manual, 1ms);
  EXPECT_EQ(shell.wait_for_exit(testing::kProcessWaitBound), 0);
  // By the time the exit arrives, the record of loaded models and running jobs must have been
  // cleared.
  auto resources = lock_resource_state().value();
  EXPECT_FALSE(resources->loaded_speech_model.has_value());
  EXPECT_FALSE(resources->active_text_job.has_value());
  EXPECT_FALSE(resources->speech_idle_since.has_value());
  *lock(sign_in_cancel_slot()).value() = std::nullopt;
  *lock(vocabulary_review_cancel_slot()).value() = std::nullopt;
}

TEST(QuitSequence, ExitsWithoutWaitingOnceTheSessionAcknowledges) {
  testing::FreshResourceState fresh;
  TempDir data;
  auto runtime = runtime_in(data);
  // A real engine this time, with an empty models folder: acknowledging a shutdown needs no speech
  // model.
  auto started = start_dictation_engine(runtime->store, data / "models");
  ASSERT_TRUE(started.has_value());
  runtime->dictation.engine = started->engine;
  testing::RunningShell shell;
  // The real session thread acknowledges; the manual clock never moves.
  start_quit_sequence(shell.app(), runtime, QuitOptions{.clock = make_manual_clock()});
  // Without the acknowledgement the quit would stay on its clock for good, and this wait would
  // give nullopt instead of 0.
  EXPECT_EQ(shell.wait_for_exit(testing::kProcessWaitBound), 0);
}

TEST(QuitSequence, StopsAMeetingRecordingAndWaitsForItsTracks) {
  testing::FreshResourceState fresh;
  TempDir data;
  auto runtime = runtime_in(data);
  testing::RunningRecording recording;
  // The audio source does not return from its stop until the test releases it, which holds the
  // quit in the middle of ending the recording.
  testing::start_running_recording(*runtime, recording, "microphone", testing::SourceAnswer::HangsAtStop);
  // Some audio has to arrive before the quit, or the duration checked at the end could be zero.
  ASSERT_TRUE(testing::eventually([&] { return recording.opened->delivered_samples() > 0; })) << "the first audio";
  ManualClock manual = make_manual_clock();
  testing::RunningShell shell;

  start_quit_sequence(shell.app(), runtime, QuitOptions{.clock = manual});
  // Looks for a waiter with exactly this time left, which tells the wait for the recorder from the
  // wait for dictation.
  testing::wait_for_waiter_due_in(manual, kRecorderResultWait);  // the stop waits for the recorder
  // In between, the stored meeting is already marked as finalizing and the app state no longer
  // shows a recording, while the exit is still held back.
  EXPECT_EQ(load_meeting_record(runtime->meetings, recording.meeting_id).value().detail.status, "finalizing");
  EXPECT_FALSE((*lock(runtime->app_state).value()).meeting_recording);
  EXPECT_EQ(shell.wait_for_exit(50ms), std::nullopt);
  // Once released the tracks can be finished, and the exit follows although the clock has not
  // moved.
  recording.opened->release_hung_captures();
  EXPECT_EQ(shell.wait_for_exit(testing::kProcessWaitBound), 0);
  const MeetingRecord stored = load_meeting_record(runtime->meetings, recording.meeting_id).value();
  EXPECT_EQ(stored.detail.status, "ready");
  EXPECT_GT(stored.detail.duration_seconds, 0);
}

// The same hanging source as above, but here the clock runs out before it is released, so the exit
// is asked for with the recording unfinished.
TEST(QuitSequence, GivesUpWaitingForTracksAfterItsBound) {
  testing::FreshResourceState fresh;
  TempDir data;
  auto runtime = runtime_in(data);
  testing::RunningRecording recording;
  testing::start_running_recording(*runtime, recording, "microphone", testing::SourceAnswer::HangsAtStop);
  ASSERT_TRUE(testing::eventually([&] { return recording.opened->delivered_samples() > 0; })) << "the first audio";
  ManualClock manual = make_manual_clock();
  auto exit_asked = std::make_shared<std::promise<int>>();
  auto asked = exit_asked->get_future();
  {
    // The handler notes the exit code and prevents the exit, so that the shell and its blocking
    // pool live on and the late finishing can be watched. Requests without a code pass by the
    // promise, which can be fulfilled just once.
    testing::RunningShell shell({}, [exit_asked](const shell::App&, const shell::RunEvent& event) {
      if (event.kind == shell::RunEventKind::ExitRequested && event.exit_code) {
        exit_asked->set_value(*event.exit_code);
        return shell::RunEventResponse::PreventExit;
      }
      return shell::RunEventResponse::Proceed;
    });
    start_quit_sequence(shell.app(), runtime, QuitOptions{.clock = manual});
    testing::wait_for_waiter_due_in(manual, kRecorderResultWait);
    EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout);
    advance(manual, kRecorderResultWait);
    ASSERT_EQ(asked.wait_for(testing::kThreadWaitBound), std::future_status::ready);
    EXPECT_EQ(asked.get(), 0);
    // Still finalizing: the quit went on because its bound had passed, not because the tracks were
    // done.
    EXPECT_EQ(load_meeting_record(runtime->meetings, recording.meeting_id).value().detail.status, "finalizing");
    // The recording goes on finishing on the blocking pool while the shell still runs.
    recording.opened->release_hung_captures();
    EXPECT_TRUE(testing::eventually([&] {
      return load_meeting_record(runtime->meetings, recording.meeting_id).value().detail.status == "ready";
    })) << "the finishing on the blocking pool";
  }
  // Checked after the shell's scope has closed. A thread that is no longer joinable has been
  // joined, so the recorder was not left running.
  EXPECT_FALSE(recording.handle->run->thread.joinable()) << "the finishing joined the recorder";
}

// The recognition log is installed once per process, so the quits that are checked against it
// run in a child of this binary each.
MURMLET_CHILD_TEST(QuitDuringDictation, CancelsItWithoutAResultAndStopsTheRecordingAfterwards) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  TempDir log_folder;
  install_recognition_diagnostics(log_folder.path());
  testing::MoonshineDictationRun run("line 0.1 1 0 0.5 0 ship it\n");
  ASSERT_TRUE(run.runtime);
  ASSERT_TRUE(begin_dictation(run.runtime, run.app(), false, 0, run.runtime->dictation.session_counter.load(),
                              DictationPurpose::Dictation)
                  .has_value());
  // Waits until recognised words are on show, so the quit has a result in hand that it must throw
  // away.
  ASSERT_TRUE(testing::eventually(
      [&] {
        AppState state = run.state();
        return state.state == DictationState::Listening && state.interim_text == "ship it";
      },
      testing::kProcessWaitBound))
      << "the recognition worker's interim text";

  // A meeting recording running beside it, whose capture notes, when it is asked to stop, what
  // the quit had done by then.
  testing::RunningRecording recording;
  // Three states: -1 if the capture was never asked to stop, 0 if it was asked too early, 1 if the
  // acknowledgement and its log entry were there first. The final check for 1 therefore also
  // proves that the stop took place.
  auto acknowledged_before_stop = std::make_shared<std::atomic<int>>(-1);
  // The weak pointer keeps this callback from prolonging the engine's life; if the engine is
  // already gone, the value stays -1.
  recording.opened->on_stop = [engine = std::weak_ptr<DictationEngine>(run.runtime->dictation.engine),
                               seen = acknowledged_before_stop, log = log_folder.path()] {
    std::shared_ptr<DictationEngine> alive = engine.lock();
    if (!alive) return;
    // The acknowledgement is written by another thread, so it is read under its own mutex.
    std::scoped_lock hold(alive->shutdown_ack->mutex);
    const bool logged = !testing::recognition_log_entries_named(log, "shutdown-complete").empty();
    seen->store(alive->shutdown_ack->acknowledged && logged ? 1 : 0);
  };
  testing::start_running_recording(*run.runtime, recording, "microphone", testing::SourceAnswer::LiveTone);

  // The clock of the quit never moves: the acknowledgement has to come within its 5 seconds.
  start_quit_sequence(run.app(), run.runtime, QuitOptions{.clock = make_manual_clock()});
  ASSERT_EQ(run.shell.wait_for_exit(testing::kProcessWaitBound), 0);
  EXPECT_EQ(acknowledged_before_stop->load(), 1);
  EXPECT_FALSE(run.state().meeting_recording);

  // The state is polled because the dictation may reach Idle a little after the exit.
  EXPECT_TRUE(testing::eventually([&] { return run.state().state == DictationState::Idle; }));
  EXPECT_EQ(run.state().original_text, "");
  EXPECT_FALSE(lock(run.runtime->dictation.slot).value()->session_active);
  EXPECT_EQ(**lock(run.runtime->dictation.latest_id), std::nullopt);
  // Nothing of the cancelled dictation may remain: no text in the state, no stored file here, no
  // latest entry and nothing on the clipboard.
  EXPECT_TRUE(fs::is_empty(data_root(run.runtime->store) / "dictations"));
  EXPECT_TRUE(run.clipboard.texts().empty());
  const std::vector<json::Value> completed =
      testing::recognition_log_entries_named(log_folder.path(), "shutdown-complete");
  // Exactly one entry for the completed shutdown, and none for a timeout or a failure: being
  // cancelled by a quit is not an error.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_LT(completed[0]["ms"].get<std::uint64_t>(), 5000u);
  EXPECT_TRUE(testing::recognition_log_entries_named(log_folder.path(), "shutdown-timeout").empty());
  EXPECT_TRUE(testing::recognition_log_entries_named(log_folder.path(), "dictation-failure").empty());
}

MURMLET_CHILD_TEST(QuitDuringDictation, AHungSpeechEngineIsGivenFiveSecondsAndTheQuitGoesOn) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  TempDir log_folder;
  install_recognition_diagnostics(log_folder.path());
  testing::MoonshineDictationRun run("", testing::quick_dictation_settings(ModelRetention::Exit));
  ASSERT_TRUE(run.runtime);
  // The speech model that start-up loads ahead never finishes loading: the session thread waits
  // on it, and a pre-warm cannot be cancelled.
  const fs::path hung_pid = run.models.temp / "hung.pid";
  run.models.write_script("first_run_marker " + (run.models.temp / "hung-once").string() + "\nhang_at_load " +
                          hung_pid.string() + "\n");
  prewarm_cleanup_worker(run.runtime);
  // The file can exist for a moment before the id is in it, so both are checked; an empty text
  // would also make std::stoi throw at the end.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(hung_pid) && !testing::read_file(hung_pid).empty(); },
                                  testing::kProcessWaitBound))
      << "the recognition worker's hung load";

  ManualClock manual = make_manual_clock();
  start_quit_sequence(run.app(), run.runtime, QuitOptions{.clock = manual});
  wait_for_waiters(manual, 1);
  // The same two steps around the bound as in the first test, now with a real session thread that
  // is stuck: 4999 ms hold the exit back, 1 ms more releases it.
  advance(manual, 4999ms);
  wait_for_waiters(manual, 1);
  EXPECT_EQ(run.shell.wait_for_exit(50ms), std::nullopt);
  advance(manual, 1ms);
  EXPECT_EQ(run.shell.wait_for_exit(testing::kProcessWaitBound), 0);
  const std::vector<json::Value> timed_out =
      testing::recognition_log_entries_named(log_folder.path(), "shutdown-timeout");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0]["ms"].get<std::uint64_t>(), 5000u);
  // No dictation was begun in this run, so the entry carries session 0 and an empty model name.
  EXPECT_EQ(timed_out[0]["session"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(timed_out[0]["model"].get<std::string>(), "");
  EXPECT_TRUE(testing::recognition_log_entries_named(log_folder.path(), "shutdown-complete").empty());

  // The worker this process started is ended, so that the session thread (and the runtime) can.
  ::kill(std::stoi(testing::read_file(hung_pid)), SIGKILL);
}

// The run of this build with a runtime the test made, and the application's own exit rule.
struct ManagedRun {
  // The order matters: the environment entries and the runtime are built from the folders above
  // them, and all of them are in place before the constructor body starts the loop.
  TempDir home;
  TempDir data;
  testing::ScopedEnv home_env{"HOME", home.path().c_str()};
  testing::ScopedEnv data_env{"MURMLET_DATA_DIR", data.path().c_str()};
  std::shared_ptr<Runtime> runtime = runtime_in(data);
  std::optional<shell::App> app;
  std::future<int> status;
  std::thread loop;

  ManagedRun() {
    std::promise<shell::App> started;
    auto app_future = started.get_future();
    ApplicationHooks hooks = application_hooks();
    // Takes the place of the application's own set-up and leaves the other hooks alone, so the
    // exit is still decided by the real rule. The lambda keeps a pointer to this object, which
    // must therefore stay where it is.
    hooks.set_up = [this, started = std::make_shared<std::promise<shell::App>>(std::move(started))](
                       const shell::App& app, Instant) -> Result<void> {
      // The runtime is handed over before the promise is fulfilled, so a test that has the app can
      // count on the runtime being managed.
      shell::manage(app, runtime);
      started->set_value(app);
      return ok();
    };
    std::promise<int> code;
    status = code.get_future();
    loop = std::thread([hooks = std::move(hooks), code = std::move(code)]() mutable {
      code.set_value(run_desktop_application(build_generated_context(embedded_web_assets()), std::move(hooks), {}));
    });
    if (app_future.wait_for(testing::kThreadWaitBound) == std::future_status::ready) app = app_future.get();
  }
  ~ManagedRun() {
    if (app && status.valid() && status.wait_for(0s) != std::future_status::ready) {
      // Approved by hand first: with a poisoned lock the exit rule would refuse the request, and
      // the join below would never return.
      shell::managed<ApplicationRunState>(*app)->exit_approved = true;
      shell::request_exit(*app, 0);
    }
    loop.join();
  }
};

TEST(QuitSequence, ABrokenMicrophoneCheckLockDoesNotKeepTheApplicationFromQuitting) {
  testing::FreshResourceState fresh;
  ManagedRun run;
  ASSERT_TRUE(run.app.has_value());
  // Breaks the lock that the exit rule needs, as a crashed microphone check would.
  poison(run.runtime->onboarding.microphone_check);

  // An exit with a code alone is refused, with the lock's message for the user.
  shell::request_exit(*run.app, 3);
  ASSERT_TRUE(testing::eventually([&] { return (*lock(run.runtime->app_state).value()).error.has_value(); },
                                  testing::kThreadWaitBound, 10ms))
      << "the refused exit's message";
  EXPECT_EQ((*lock(run.runtime->app_state).value()).error, std::string(kInterruptedOperationMessage));
  // The message alone could come from an exit that went through, so the run must also still be
  // going.
  EXPECT_EQ(run.status.wait_for(50ms), std::future_status::timeout);

  // The quit goes through all the same.
  start_quit_sequence(*run.app, run.runtime);
  ASSERT_EQ(run.status.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  // The code is the quit's 0 and not the 3 of the refused request, so that request has left
  // nothing behind.
  EXPECT_EQ(run.status.get(), 0);
}

}  // namespace
}  // namespace murmlet
