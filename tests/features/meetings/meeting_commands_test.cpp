// The screen tab's meeting button on the headless backend, whose reminder dialog answers as each
// test scripts it, and the recorder jobs of the meeting commands.
#include "features/meetings/meeting_commands.h"

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "audio/system_audio.h"
#include "features/dictation/dictation_hotkey.h"
#include "features/recording/start_recording.h"
#include "meetings/consent_copy.h"
#include "meetings/meeting_record.h"
#include "recording/recorder_start.h"
#include "setup/setup_gates.h"
#include "shell/async_runtime.h"
#include "shell/message_dialog.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/scoped_env.h"
#include "support/sourceless_recorder.h"
#include "support/startup_runtime.h"
#include "support/temp_dir.h"
#include "support/window_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

constexpr std::string_view kReminder =
    "Recording laws vary. Tell everyone in the meeting you're recording and get their consent where the law "
    "requires it.";

// The result's text: the meeting's title and source, or "error: " and the text.
std::string outcome(const Result<MeetingDetail>& result) {
  if (!result) return "error: " + result.error().message;
  return result->title + " from " + result->source;
}

// The recorder's own start, with openers that never find a device, run inline on the recorder
// thread: a recording that starts and runs with no source until its stop flag ends it.
Result<MeetingDetail> start_without_devices(const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                                            const std::string& title, const std::string& source) {
  return start_meeting_recording(runtime, app, title, source,
                                 StartRecordingSeams{.recorder = testing::sourceless_recorder_seams()});
}

// A headless application whose settings have finished setup but not yet acknowledged the
// recording reminder, recording both sides, on a machine that can tap its output.
struct ScreenTabMeeting : testing::WindowFixture {
  testing::FreshResourceState fresh;
  fs::path meetings = temp / "meetings";
  // Until a test gives a start of its own, no press may reach the recorder.
  MeetingRecorderJobs jobs{
      .start = [](const std::shared_ptr<Runtime>&, const shell::App&, const std::string&,
                  const std::string& source) -> Result<MeetingDetail> {
        // This marks the test as failed without throwing, and the failure returned after it lets
        // the press finish, so the test ends normally instead of waiting for an answer.
        ADD_FAILURE() << "the recorder was asked to start from " << source;
        return fail("The recorder is not part of this test.");
      },
      .stop = {},
      .import = {},
      .join = {},
  };

  // The folders are made up front because meeting_records() iterates over the meetings folder and
  // would throw if it did not exist, even in tests that expect no record at all.
  ScreenTabMeeting() {
    for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
      fs::create_directories(temp / folder);
    }
    // These two settings take no runtime, so they are not confined to this fixture; the destructor
    // sets them again for whatever runs next.
    set_process_tap_available(true);
    set_system_audio_consent(PermissionState::Ready);
    Settings settings = testing::finished_setup_settings();
    settings.meeting_source = "both";
    settings.meeting_consent_acknowledged = false;
    // System audio was granted before: its first grant no longer moves the source to both.
    settings.system_audio_default_applied = true;
    put_settings(settings);
  }
  // The recording is ended first, while the runtime its thread works with is still there. Dialogs
  // still open are then released without a button, so that a press waiting on one can end.
  ~ScreenTabMeeting() override {
    end_recording();
    shell::release_message_dialogs(app(), std::nullopt);
    set_process_tap_available(std::nullopt);
    set_system_audio_consent(PermissionState::Ready);
  }

  // The settings as they stand both on disk and in the application state.
  void put_settings(const Settings& settings) {
    // The disk is written first: if that fails, the ASSERT returns and the application state keeps
    // its old settings, so the two copies are not set apart by a half-finished change.
    auto stored = store_settings(runtime->store, settings);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    lock_app_state(runtime->app_state).value()->settings = settings;
  }
  // Starts from the settings in the application state, changes a copy and stores the whole set, so
  // fields that `change` does not touch keep their values.
  void change_settings(const std::function<void(Settings&)>& change) {
    Settings settings = state().settings;
    change(settings);
    put_settings(settings);
  }
  AppState state() { return testing::state_of(*runtime); }
  Settings stored_settings() { return load_settings(runtime->store).value(); }

  using Command = std::function<asio::awaitable<Result<MeetingDetail>>(shell::App, std::shared_ptr<Runtime>,
                                                                       const MeetingRecorderJobs&)>;

  // Runs `command` as a task of the application; the answer comes when it has ended.
  std::future<Result<MeetingDetail>> run(Command command) {
    auto promise = std::make_shared<std::promise<Result<MeetingDetail>>>();
    std::future<Result<MeetingDetail>> answer = promise->get_future();
    // Everything the coroutine needs is passed as a parameter and nothing is captured. Parameters
    // are moved into the coroutine's frame, whereas captures would live in the temporary lambda,
    // which is gone once this statement ends. `jobs` is passed by address, so the fixture has to
    // outlive the task.
    shell::spawn_task(
        app(),
        [](Command command, shell::App app, std::shared_ptr<Runtime> runtime, const MeetingRecorderJobs* jobs,
           std::shared_ptr<std::promise<Result<MeetingDetail>>> promise) -> asio::awaitable<void> {
          promise->set_value(co_await command(app, runtime, *jobs));
        }(std::move(command), app(), runtime, &jobs, promise));
    return answer;
  }
  // Presses the meeting button.
  std::future<Result<MeetingDetail>> press() { return run(screen_tab_meeting); }
  static std::string finish(std::future<Result<MeetingDetail>>& answer) {
    // The bound turns a press that never ends into a failed comparison. get() empties the future,
    // so an answer can be finished only once.
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    return outcome(answer.get());
  }
  // Blocks until the press has ended, so it suits presses that show no reminder or whose reminder
  // has a scripted answer. One held open needs press() and a release before finish().
  std::string press_and_finish() {
    auto answer = press();
    return finish(answer);
  }

  // Holds the next reminder open and waits until it is up (`shown` reminders so far).
  void hold_next_reminder(std::size_t shown) {
    shell::script_message_dialogs(app(), shell::HoldUntilReleased{});
    // The press runs as a task of its own, so the dialog appears some time after press() returns
    // and has to be waited for. A failed ASSERT leaves only this helper, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(eventually([&] { return shell::open_message_dialogs(app()) == 1; })) << "no reminder was held open";
    // The list of shown dialogs grows over the whole test, so callers pass the running total and
    // not the number for the current case.
    ASSERT_EQ(shell::shown_message_dialogs(app()).size(), shown);
  }

  // Ends a running recording as a stop would: raises its flag and waits for its thread.
  void end_recording() {
    // Moving the handle out leaves the slot empty and lets go of its lock at the end of the
    // statement, so the lock is not held while the thread is joined below.
    std::shared_ptr<ActiveRecording> handle = std::move(*lock(runtime->meeting_recording).value());
    lock(runtime->recording_token).value()->reset();
    lock_app_state(runtime->app_state).value()->meeting_recording = false;
    // Without a recording there is nothing to stop. This makes the call harmless in a test that
    // never started one, and when it is repeated by the destructor.
    if (!handle || !handle->run) return;
    // The order matters: a recording without a source runs until this flag is raised, so waiting
    // for its result first would block. The result is received and dropped, and only then is the
    // thread joined.
    handle->stop_flag->store(true);
    (void)handle->run->results->recv();
    handle->run->thread.join();
  }

  std::size_t meeting_records() const {
    std::size_t count = 0;
    // The comparison adds one for a .json file and zero for anything else, so audio files beside
    // the records are not counted.
    for (const auto& entry : fs::directory_iterator(meetings)) count += entry.path().extension() == ".json";
    return count;
  }
};

TEST_F(ScreenTabMeeting, AReminderLeftWithoutConfirmationStartsNothingAndTheNextPressShowsItAgain) {
  struct Case {
    std::string name;
    std::function<void(ScreenTabMeeting&)> while_open;
    std::optional<std::string> answer;
    std::string result;
    bool tab_back;
  };
  const std::string cancelled = "error: " + std::string(kMeetingStartCancelled);
  // The first three cases end without a confirming button; a label from the dialog's other form
  // does not count as one. The last three do confirm, but something changed while the reminder was
  // up. The tab stays hidden where a dictation has taken over, and a stored source that moved from
  // "both" to "system" gets an error of its own.
  const Case cases[] = {
      {"Cancel pressed", [](ScreenTabMeeting&) {}, "Cancel", cancelled, true},
      {"closed without a button", [](ScreenTabMeeting&) {}, std::nullopt, cancelled, true},
      {"a button of the other dialog", [](ScreenTabMeeting&) {}, "Got it, start anyway", cancelled, true},
      {"a hotkey dictation claimed a session",
       [](ScreenTabMeeting& f) { ASSERT_TRUE(claim_dictation_session_id(*f.runtime).has_value()); }, "Got it",
       cancelled, false},
      {"a dictation is listening", [](ScreenTabMeeting& f) { f.set_dictation_state(DictationState::Listening); },
       "Got it", cancelled, false},
      {"the stored source changed",
       [](ScreenTabMeeting& f) { f.change_settings([](Settings& s) { s.meeting_source = "system"; }); }, "Got it",
       "error: Meeting audio source changed. Review Record from before starting.", true},
  };
  std::size_t shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave a listening dictation or a changed source behind, so both are put back
    // before the next press.
    set_dictation_state(DictationState::Idle);
    change_settings([](Settings& s) { s.meeting_source = "both"; });
    auto answer = press();
    ASSERT_NO_FATAL_FAILURE(hold_next_reminder(++shown));
    EXPECT_FALSE(state().tab_visible) << "the screen tab leaves the screen while the reminder is up";
    c.while_open(*this);
    shell::release_message_dialogs(app(), c.answer);
    EXPECT_EQ(finish(answer), c.result);
    EXPECT_EQ(state().tab_visible, c.tab_back);
    // The acknowledgement is checked in memory and on disk: even a confirmed reminder must not
    // store it when the start is then given up.
    EXPECT_FALSE(state().settings.meeting_consent_acknowledged);
    EXPECT_FALSE(stored_settings().meeting_consent_acknowledged);
    EXPECT_FALSE(state().meeting_recording);
    EXPECT_EQ(meeting_records(), 0U);
  }
  // Every way out gave the one dialog back.
  set_dictation_state(DictationState::Idle);
  // The last case also has to free the dialog. A further press shows that by opening another
  // reminder.
  change_settings([](Settings& s) { s.meeting_source = "both"; });
  auto again = press();
  ASSERT_NO_FATAL_FAILURE(hold_next_reminder(++shown));
  shell::release_message_dialogs(app(), "Cancel");
  EXPECT_EQ(finish(again), cancelled);
}

TEST_F(ScreenTabMeeting, ASecondPressWhileTheReminderIsUpEndsAtOnceAndLeavesTheFirst) {
  auto first = press();
  ASSERT_NO_FATAL_FAILURE(hold_next_reminder(1));
  EXPECT_EQ(press_and_finish(), "error: " + std::string(kMeetingStartCancelled));
  EXPECT_EQ(shell::open_message_dialogs(app()), 1U) << "the first reminder stays up";
  EXPECT_EQ(shell::shown_message_dialogs(app()).size(), 1U);
  // A wait of zero only looks at the state: the first press must still be pending after the second
  // one has ended.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  shell::release_message_dialogs(app(), "Cancel");
  EXPECT_EQ(finish(first), "error: " + std::string(kMeetingStartCancelled));
}

TEST_F(ScreenTabMeeting, TheGatesAndARunningRecordingEndThePressBeforeAnyReminder) {
  struct Case {
    std::string name;
    std::function<void(ScreenTabMeeting&)> arrange;
    std::string result;
  };
  // Each case breaks one condition. The last only sets the recording flag, with no recorder behind
  // it, so the flag alone is enough to end the press.
  const Case cases[] = {
      {"setup unfinished", [](ScreenTabMeeting& f) { f.change_settings([](Settings& s) { s.setup_profile.reset(); }); },
       "error: " + std::string(kSetupIncompleteForMeetingMessage)},
      {"terms not accepted",
       [](ScreenTabMeeting& f) { f.change_settings([](Settings& s) { s.terms_accepted_version = 0; }); },
       "error: " + std::string(kTermsRequiredMessage)},
      {"a meeting records",
       [](ScreenTabMeeting& f) { lock_app_state(f.runtime->app_state).value()->meeting_recording = true; },
       "error: " + std::string(kMeetingStartCancelled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings and a cleared recording flag undo what the previous case arranged; they have
    // to come before `arrange`, or they would wipe out the condition under test.
    Settings ready = testing::finished_setup_settings();
    put_settings(ready);
    lock_app_state(runtime->app_state).value()->meeting_recording = false;
    c.arrange(*this);
    EXPECT_EQ(press_and_finish(), c.result);
    EXPECT_TRUE(shell::shown_message_dialogs(app()).empty());
    EXPECT_EQ(meeting_records(), 0U);
  }
}

TEST_F(ScreenTabMeeting, TheReminderSaysWhatTheStoredSourceRecordsAndWhatThePermissionLacks) {
  struct Case {
    std::string source;
    PermissionState consent;
    bool tap;
    std::string message_end;
    std::vector<std::string> buttons;
  };
  const std::vector<std::string> both_buttons = {"Got it", "Cancel"};
  // A stored source of one side adds a button that switches to both, and the plain confirmation
  // becomes "start anyway". With "both" stored there is nothing to switch to, so two buttons are
  // enough.
  const std::vector<std::string> one_source_buttons = {"Got it, record both sides", "Got it, start anyway", "Cancel"};
  // The ending depends on three inputs. With "both" and the permission ready, the message ends
  // with the reminder itself. In the last case the permission is ready as well, but without a tap
  // the text says that system audio is not supported, so permission alone is not enough.
  const Case cases[] = {
      {"both", PermissionState::Ready, true, std::string(kReminder), both_buttons},
      {"both", PermissionState::NotDetermined, true, "the other side is recorded from then on.", both_buttons},
      {"microphone", PermissionState::Denied, true, "won't be in the recording.", one_source_buttons},
      {"system", PermissionState::Denied, true,
       "\n\nNothing from this computer can be recorded until you allow system audio.", one_source_buttons},
      {"system", PermissionState::Ready, false, "\n\nRecording system audio is not supported on this computer.",
       one_source_buttons},
  };
  std::size_t shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + std::string(permission_state_name(c.consent)));
    set_system_audio_consent(c.consent);
    set_process_tap_available(c.tap);
    change_settings([&](Settings& s) { s.meeting_source = c.source; });
    // Cancelling keeps the acknowledgement unset, so the next case gets its reminder too.
    shell::script_message_dialogs(app(), shell::PressButton{"Cancel"});
    EXPECT_EQ(press_and_finish(), "error: " + std::string(kMeetingStartCancelled));
    std::vector<shell::MessageDialogRequest> dialogs = shell::shown_message_dialogs(app());
    // Dialogs from earlier cases stay in the list, so the count must have grown by exactly one for
    // back() to be the dialog of this case.
    ASSERT_EQ(dialogs.size(), ++shown);
    EXPECT_EQ(dialogs.back().title, "Before you record");
    EXPECT_TRUE(dialogs.back().message.starts_with(kReminder)) << dialogs.back().message;
    EXPECT_TRUE(dialogs.back().message.ends_with(c.message_end)) << dialogs.back().message;
    EXPECT_EQ(dialogs.back().buttons, c.buttons);
  }
}

TEST_F(ScreenTabMeeting, AJobThatNeverAnswersIsThePoolsTextWithTheRecordersPrefixForTheStartAlone) {
  // All four jobs throw instead of returning a failure, so the commands themselves have to turn
  // the exception into an error result.
  jobs = MeetingRecorderJobs{
      .start = [](const std::shared_ptr<Runtime>&, const shell::App&, const std::string&,
                  const std::string&) -> Result<MeetingDetail> { throw std::runtime_error("start broke"); },
      .stop = [](const std::shared_ptr<Runtime>&, const shell::App&) -> Result<MeetingDetail> {
        throw std::runtime_error("stop broke");
      },
      .import = [](const std::shared_ptr<Runtime>&, const std::string&) -> Result<MeetingDetail> {
        throw std::runtime_error("import broke");
      },
      .join = [](const std::shared_ptr<Runtime>&, const shell::App&, const std::vector<std::string>&,
                 const std::optional<std::string>&) -> Result<MeetingDetail> {
        throw std::runtime_error("join broke");
      },
  };
  struct Case {
    std::string name;
    Command command;
    std::string result;
  };
  // The cases differ in what surrounds the exception's text: start puts "Meeting recorder failed:
  // " in front, and the other three pass it on as it is. The media path and the meeting ids name
  // nothing that exists, which does not matter because the replaced jobs throw without using them.
  const Case cases[] = {
      {"start",
       [](shell::App app, std::shared_ptr<Runtime> runtime, const MeetingRecorderJobs& jobs) {
         return start_meeting(std::move(app), std::move(runtime), std::nullopt, "both", jobs);
       },
       "error: Meeting recorder failed: start broke"},
      {"stop", stop_meeting, "error: stop broke"},
      {"import",
       [](shell::App app, std::shared_ptr<Runtime> runtime, const MeetingRecorderJobs& jobs) {
         return import_media(std::move(app), std::move(runtime), "/no/such/call.m4a", jobs);
       },
       "error: import broke"},
      {"join",
       [](shell::App app, std::shared_ptr<Runtime> runtime, const MeetingRecorderJobs& jobs) {
         return join_meetings(std::move(app), std::move(runtime), {"a", "b"}, std::nullopt, jobs);
       },
       "error: join broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The command is run directly and not through press(), so the reminder and its answer play no
    // part in the result.
    auto answer = run(c.command);
    EXPECT_EQ(finish(answer), c.result);
  }
}

TEST_F(ScreenTabMeeting, WithTheAcknowledgementThePressRecordsTheStoredSourceWithoutAReminder) {
  testing::ScopedEnv no_test_audio{"MURMLET_TEST_AUDIO", nullptr};
  jobs.start = start_without_devices;
  change_settings([](Settings& s) {
    s.meeting_consent_acknowledged = true;
    s.meeting_source = "microphone";
  });
  // The button gives no title, so the recorder's default appears, and the source is the stored
  // one. The answer comes while the recording is still running, which the checks below rely on.
  EXPECT_EQ(press_and_finish(), "Untitled meeting from microphone");
  EXPECT_TRUE(shell::shown_message_dialogs(app()).empty());
  EXPECT_TRUE(state().meeting_recording);
  EXPECT_EQ(meeting_records(), 1U);

  // While it records: the recorder refuses a second start, and without the acknowledgement the
  // press ends before any reminder.
  EXPECT_EQ(press_and_finish(), "error: " + std::string(kMeetingAlreadyRecordingMessage));
  // The press above went straight to the recorder, which refused it as already recording. Without
  // the acknowledgement a press ends one step earlier, as cancelled, so the same situation gives a
  // different text.
  change_settings([](Settings& s) { s.meeting_consent_acknowledged = false; });
  EXPECT_EQ(press_and_finish(), "error: " + std::string(kMeetingStartCancelled));
  EXPECT_TRUE(shell::shown_message_dialogs(app()).empty());
  EXPECT_EQ(meeting_records(), 1U);
}

TEST_F(ScreenTabMeeting, AConfirmedReminderStoresTheChosenSourceAndRecordsIt) {
  testing::ScopedEnv no_test_audio{"MURMLET_TEST_AUDIO", nullptr};
  jobs.start = start_without_devices;
  struct Case {
    std::string stored;
    PermissionState consent;
    std::string button;
    std::string recorded;
  };
  // `stored` is the source before the press and `recorded` the one expected after it. They differ
  // only for "record both sides", which turns "microphone" into "both"; "start anyway" keeps the
  // single source as it was.
  const Case cases[] = {
      {"both", PermissionState::Ready, "Got it", "both"},
      // The permission is asked for first; its prompt may outlast the start.
      {"both", PermissionState::NotDetermined, "Got it", "both"},
      {"microphone", PermissionState::NotDetermined, "Got it, record both sides", "both"},
      {"microphone", PermissionState::Ready, "Got it, start anyway", "microphone"},
      {"system", PermissionState::Ready, "Got it, start anyway", "system"},
  };
  std::size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " " + c.button);
    // The recording of the previous case is still running and would make this press end early, so
    // it is stopped first. The last one is left to the destructor.
    end_recording();
    set_system_audio_consent(c.consent);
    // The previous confirmation stored the acknowledgement, and with it in place no reminder would
    // appear for the scripted button to answer.
    change_settings([&](Settings& s) {
      s.meeting_consent_acknowledged = false;
      s.meeting_source = c.stored;
    });
    shell::script_message_dialogs(app(), shell::PressButton{c.button});
    EXPECT_EQ(press_and_finish(), "Untitled meeting from " + c.recorded);
    // Records of earlier cases stay in the folder, so the total rises by one with each start.
    EXPECT_EQ(meeting_records(), ++records);
    // The choice must reach both copies of the settings; stored only in memory, it would be lost
    // with the process.
    for (const Settings& settings : {state().settings, stored_settings()}) {
      EXPECT_TRUE(settings.meeting_consent_acknowledged);
      EXPECT_EQ(settings.meeting_source, c.recorded);
    }
    EXPECT_TRUE(state().meeting_recording);
    EXPECT_TRUE(state().tab_visible);
  }
}

}  // namespace
}  // namespace murmlet
