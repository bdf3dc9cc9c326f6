/*
 * Drives start_meeting_recording against a headless runtime and checks what a start leaves behind:
 * its answer, the JSON record, the WAV tracks, the shared recording handle, the busy tokens and
 * the application state. A table of refusals builds a new scene for each row; separate tests cover
 * titles, the real recorder fed from a file, two racing starts and a recorder that is not ready in
 * time. The seams given to a start replace the recorder's parts, such as its permission check,
 * clock or thread. A recording that did start must go through end_recording, which stops and joins
 * its thread before the fixture is destroyed.
 */
#include "features/recording/start_recording.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "audio/system_audio_capture.h"
#include "dictation/dictation.h"
#include "features/audio/microphone_check.h"
#include "meetings/meeting_record.h"
#include "recording/recording_source.h"
#include "resources/resource_state.h"
#include "setup/setup_gates.h"
#include "support/eventually.h"
#include "support/fake_audio_backend.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/scoped_env.h"
#include "support/sourceless_recorder.h"
#include "support/startup_runtime.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"
#include "support/window_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// The resource state is reached without a runtime, so this number covers the process and not one
// fixture. A running recording counts 2, the token in the runtime's slot and the recorder's own;
// after a refusal the count must be back at 0.
std::uint64_t meeting_busy_count() {
  return testing::resource_state_snapshot().busy_counters[static_cast<std::size_t>(BusyKind::Meeting)]->load();
}

// Only the recorder's seams are filled in. The path lookup and the state snapshot keep their
// defaults, and a case that wants those steps to fail replaces them itself.
StartRecordingSeams sourceless_start(PermissionState permission = PermissionState::Ready) {
  return StartRecordingSeams{.recorder = testing::sourceless_recorder_seams(permission)};
}

// A headless application whose settings have finished setup and acknowledged the recording
// reminder, recording "both" by default, with an empty meetings folder.
struct StartRecordingFixture : testing::WindowFixture {
  testing::FreshResourceState fresh;
  // With no file named here, the recorder cannot be fed by a value left in the developer's shell.
  // The tone test sets this variable again for its own scope.
  testing::ScopedEnv no_test_audio{"MURMLET_TEST_AUDIO", nullptr};
  testing::ScopedEnv no_legacy_test_audio{"LANTERNWICK_TEST_AUDIO", nullptr};
  fs::path meetings = temp / "meetings";

  StartRecordingFixture() {
    fs::create_directories(meetings);
    Settings settings = testing::finished_setup_settings();
    settings.meeting_consent_acknowledged = true;
    // A start compares the source it is asked for with this setting, letter for letter: "Both"
    // against "both" is refused as a changed source. A test that asks for another source must
    // change the setting too.
    settings.meeting_source = "both";
    lock_app_state(runtime->app_state).value()->settings = std::move(settings);
  }
  // Destroying a std::thread that is still joinable ends the process, so a recording left running
  // by a failed check is stopped and joined here. After a test has ended it, the slot is empty and
  // this does nothing.
  ~StartRecordingFixture() override { end_recording(); }

  // The callback runs while the application state is locked, because the guard lives until the end
  // of the statement. It must not lock that state itself.
  void change_settings(const std::function<void(Settings&)>& change) {
    change(lock_app_state(runtime->app_state).value()->settings);
  }

  // The default seams are made anew for each call, so two starts, even on two threads, do not
  // share them.
  Result<MeetingDetail> start(std::string_view title, std::string_view source,
                              StartRecordingSeams seams = sourceless_start()) {
    return start_meeting_recording(runtime, app(), title, source, std::move(seams));
  }

  std::vector<MeetingRecord> records() const {
    std::vector<MeetingRecord> found;
    for (const std::string& name : testing::names_in(meetings)) {
      if (!name.ends_with(".json")) continue;
      // The id is the file name without the five characters of ".json", so "abc.json" is read as
      // "abc".
      found.push_back(read_meeting_record(runtime->store, name.substr(0, name.size() - 5)).value());
    }
    return found;
  }

  std::vector<std::string> track_files() const {
    std::vector<std::string> found;
    for (const std::string& name : testing::names_in(meetings)) {
      // The suffix matches all three tracks of a meeting: ".mic.wav", ".system.wav" and plain
      // ".wav".
      if (name.ends_with(".wav")) found.push_back(name);
    }
    return found;
  }

  // Returns a copy of the shared pointer, so the recording stays alive for the caller after the
  // slot's lock is let go, or after the slot is emptied.
  std::shared_ptr<ActiveRecording> recording() { return *lock(runtime->meeting_recording).value(); }
  bool holds_token() { return lock(runtime->recording_token).value()->has_value(); }

  // Ends a running recording as a stop would, raising its flag and waiting for its answer and
  // thread; none without one.
  std::optional<RecorderResult> end_recording() {
    // Moving the pointer out empties the slot under its lock. The lock ends with this statement,
    // so it is not held during the waits below, and a second call finds nothing to stop.
    std::shared_ptr<ActiveRecording> handle = std::move(*lock(runtime->meeting_recording).value());
    lock(runtime->recording_token).value()->reset();
    // A bare ActiveRecording, such as the one a gate case puts into the slot, has no run and so no
    // thread to wait for. The token is dropped before this return in either case.
    if (!handle || !handle->run) return std::nullopt;
    // The flag has to come first: the recorder goes on until it sees it, and waiting for the
    // answer before that would not end. The join comes last, once the answer is taken.
    handle->stop_flag->store(true);
    std::optional<RecorderResult> result = handle->run->results->recv();
    handle->run->thread.join();
    return result;
  }
};

// The empty TestBody makes the fixture a complete class, so the table test can create one per row
// by hand. GoogleTest does not call SetUp or TearDown on such an object, so setup and cleanup
// depend on the constructors and destructors.
struct StartRecordingScene : StartRecordingFixture {
  void TestBody() override {}
};

// The scene a gate case sets up, the texts it expects and what the refusal must leave behind.
struct GateCase {
  std::string name;
  std::string source = "both";
  // Runs after the scene is built and before the start. It may alter either argument, or replace
  // the seams as a whole.
  std::function<void(StartRecordingScene&, StartRecordingSeams&)> arrange;
  // The refusal; given the track paths the start asked for, for texts that name one.
  std::function<std::string(const std::optional<MeetingAudioPaths>&)> text;
  bool record_failed = false;     // else no record at all
  std::size_t valid_tracks = 0;   // track files left, each with a valid header
  bool shown_as_message = false;  // the refusal is also the application's message line
  // A file the case put at the microphone path, which must stay as it was.
  std::optional<std::string> earlier_microphone_file;
};

// The closure owns a copy of the text, so a row does not depend on how long the caller's string
// lives.
std::function<std::string(const std::optional<MeetingAudioPaths>&)> says(std::string_view text) {
  return [text = std::string(text)](const std::optional<MeetingAudioPaths>&) { return text; };
}

// A dictation engine whose microphone is a scripted input, for a running microphone check.
void give_engine_a_microphone(StartRecordingScene& scene) {
  auto system = std::make_shared<testing::FakeAudioSystem>();
  testing::add_fake_input(*system, "Desk Mic", {1, 16'000, platform::SampleFormat::F32});
  // The default has to name the input added above, whose id is its device name after "id:". The
  // microphone check can then open it.
  system->default_input_id = "id:Desk Mic";
  auto engine = std::make_shared<DictationEngine>();
  engine->audio = CaptureEnvironment{testing::fake_audio_backend(system), system_clock()};
  scene.runtime->dictation.engine = engine;
}

// Sees the paths the start asks for, and lets `change` lay out the folder or move a path first.
void watch_paths(StartRecordingSeams& seams, std::shared_ptr<std::optional<MeetingAudioPaths>> seen,
                 std::function<void(MeetingAudioPaths&)> change = {}) {
  seams.audio_paths = [seen, change](const DataStore& store, std::string_view id) -> Result<MeetingAudioPaths> {
    MeetingAudioPaths paths = MURMLET_TRY(meeting_audio_paths(store, id));
    // Runs before `seen` is filled, so a path that `change` moves is the one that later checks
    // look at. It also runs before the start gets the paths, so files written here are in place
    // before any track is created.
    if (change) change(paths);
    *seen = paths;
    return paths;
  };
}

// Each row makes one start in its own scene and then passes through the same checks, steered by
// its fields. Rows without record_failed are refused before a record exists; the others must leave
// one record marked "failed" with the text the caller got.
TEST(StartMeetingRecording, RefusesInStepOrderAndLeavesNothingBehind) {
  const std::string interrupted(kInterruptedOperationMessage);
  std::vector<GateCase> cases = {
      {.name = "an update restart is pending",
       .arrange = [](StartRecordingScene&,
                     StartRecordingSeams&) { lock_resource_state().value()->restarting_for_update = true; },
       .text = says("Murmlet is restarting to install an update.")},
      {.name = "the recording reminder was not acknowledged",
       .arrange =
           [](StartRecordingScene& s, StartRecordingSeams&) {
             s.change_settings([](Settings& settings) { settings.meeting_consent_acknowledged = false; });
           },
       .text = says(kMeetingConsentRequiredMessage)},
      {.name = "no acknowledgement while dictating",
       .arrange =
           [](StartRecordingScene& s, StartRecordingSeams&) {
             s.change_settings([](Settings& settings) { settings.meeting_consent_acknowledged = false; });
             // Two conditions are broken at once here, which pins their order: the missing
             // acknowledgement has to be reported, not the running dictation.
             s.set_dictation_state(DictationState::Listening);
           },
       .text = says(kMeetingConsentRequiredMessage)},
      {.name = "'Both' with a capital B",
       .source = "Both",
       .arrange = [](StartRecordingScene&, StartRecordingSeams&) {},
       .text = says("Meeting audio source changed. Review Record from before starting.")},
      {.name = "system audio where it cannot be recorded",
       .source = "system",
       .arrange =
           [](StartRecordingScene& s, StartRecordingSeams& seams) {
             // The setting follows the requested source; otherwise the start would be refused for
             // a changed source and would not get as far as the missing support.
             s.change_settings([](Settings& settings) { settings.meeting_source = "system"; });
             seams = sourceless_start(PermissionState::Unsupported);
           },
       .text = says(kSystemAudioSourceUnsupportedText)},
      {.name = "a microphone check is running",
       .arrange =
           [](StartRecordingScene& s, StartRecordingSeams&) {
             give_engine_a_microphone(s);
             auto check = onboarding_microphone(s.app(), *s.runtime, "start");
             // A failed ASSERT leaves only this lambda. The row still goes on to the start, with
             // the failure already noted.
             ASSERT_TRUE(check) << check.error().message;
           },
       .text = says(kFinishMicrophoneCheckMessage)},
      {.name = "a delivery is copying its text",
       .arrange = [](StartRecordingScene& s,
                     StartRecordingSeams&) { lock(s.runtime->dictation.slot).value()->final_text_copying = true; },
       .text = says(kWaitForDeliveryMessage)},
      {.name = "setup is not finished",
       .arrange =
           [](StartRecordingScene& s, StartRecordingSeams&) {
             // Clearing the profile alone makes the setup count as unfinished. This is the one
             // refusal that must also appear on the application's message line.
             s.change_settings([](Settings& settings) { settings.setup_profile.reset(); });
           },
       .text = says(kSetupIncompleteForMeetingMessage),
       .shown_as_message = true},
      {.name = "a dictation is listening",
       .arrange = [](StartRecordingScene& s,
                     StartRecordingSeams&) { s.set_dictation_state(DictationState::Listening); },
       .text = says(kFinishDictationMessage)},
      {.name = "a meeting is recording",
       .arrange =
           [](StartRecordingScene& s, StartRecordingSeams&) {
             *lock(s.runtime->meeting_recording).value() = std::make_shared<ActiveRecording>();
           },
       .text = says(kMeetingAlreadyRecordingMessage)},
      {.name = "the track paths cannot be had",
       .arrange =
           [](StartRecordingScene&, StartRecordingSeams& seams) {
             // The record already exists when the paths are asked for, so a failure here must mark
             // it failed and not simply vanish. No track has been created yet.
             seams.audio_paths = [](const DataStore&, std::string_view) -> Result<MeetingAudioPaths> {
               return fail("The requested path is outside the app data directory.");
             };
           },
       .text = says("The requested path is outside the app data directory."),
       .record_failed = true},
      {.name = "the state cannot be read before the recorder starts",
       .arrange =
           [interrupted](StartRecordingScene&, StartRecordingSeams& seams) {
             // The text is captured by copy in both closures, since the inner one runs later,
             // inside the start. The row expects a failed record but no track files.
             seams.recorder_snapshot = [interrupted](const SnapshotSources&) -> Result<AppState> {
               return fail(interrupted);
             };
           },
       .text = says(interrupted),
       .record_failed = true},
  };
  // Cases that need the paths the start asked for.
  auto seen = std::make_shared<std::optional<MeetingAudioPaths>>();
  cases.push_back({.name = "a file at the microphone path",
                   .source = "both",
                   .arrange =
                       [seen](StartRecordingScene&, StartRecordingSeams& seams) {
                         watch_paths(seams, seen, [](MeetingAudioPaths& paths) {
                           // The file takes the place of a track before the start looks at it. The
                           // start must refuse, and the content must still read the same
                           // afterwards.
                           testing::write_file(paths.microphone, "an earlier recording");
                         });
                       },
                   .text =
                       [](const std::optional<MeetingAudioPaths>& paths) {
                         // Needs the paths to be filled in, so it may only be called after a start
                         // that got as far as asking for them.
                         return "Refusing to overwrite an existing meeting recording: " + paths->microphone.string();
                       },
                   .record_failed = true,
                   .earlier_microphone_file = "an earlier recording"});
  cases.push_back({.name = "the system track cannot be created",
                   .source = "both",
                   .arrange =
                       [seen](StartRecordingScene&, StartRecordingSeams& seams) {
                         watch_paths(seams, seen, [](MeetingAudioPaths& paths) {
                           const fs::path blocker = paths.system.parent_path() / "blocker";
                           testing::write_file(blocker, "a file where a folder would be needed");
                           // A regular file cannot serve as a folder, so nothing can be created
                           // beneath "blocker". The mixed and microphone tracks keep their usual
                           // paths, which is why two valid tracks are expected. The blocker has no
                           // ".wav" ending and is not counted.
                           paths.system = blocker / paths.system.filename();
                         });
                       },
                   .text = {},  // the track writer's own text, which the record keeps
                   .record_failed = true,
                   .valid_tracks = 2});
  cases.push_back({.name = "the machine lost system audio before the recorder opened it",
                   .source = "both",
                   .arrange =
                       [seen](StartRecordingScene&, StartRecordingSeams& seams) {
                         watch_paths(seams, seen);
                         // Supported at the check, gone when the recorder asks.
                         auto asked = std::make_shared<std::atomic<int>>(0);
                         // The first question gets Ready and every later one Unsupported. The
                         // count is shared because the seams are copied into the start, and each
                         // copy must go on from the same number.
                         seams.recorder.permission_status = [asked] {
                           return ++*asked == 1 ? PermissionState::Ready : PermissionState::Unsupported;
                         };
                       },
                   .text = says(kSystemAudioUnsupportedText),
                   .record_failed = true,
                   .valid_tracks = 3});

  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each row gives it its own runtime and settings, so a state arranged by one
    // row does not decide the next row's refusal.
    StartRecordingScene scene;
    StartRecordingSeams seams = sourceless_start();
    // The closures of several rows share this value. Without the reset, a row that does not watch
    // the paths would be checked against those of an earlier one.
    seen->reset();
    c.arrange(scene, seams);
    auto published = std::make_shared<std::atomic<std::size_t>>(0);
    // Registered after the row is arranged, so publications caused by the arrangement itself do
    // not count as the refusal being shown.
    shell::ListenerId listener = shell::listen_event(shell::event_sink(scene.app()), std::string(kAppStateEvent),
                                                     [published](std::string_view) { ++*published; });
    auto started = scene.start("Design review", c.source, seams);
    shell::unlisten_event(shell::event_sink(scene.app()), listener);
    ASSERT_FALSE(started);

    std::vector<MeetingRecord> records = scene.records();
    // An empty function means that the row does not fix the text. The record's error is still
    // compared with the caller's below.
    if (c.text) {
      EXPECT_EQ(started.error().message, c.text(*seen));
    }
    if (c.record_failed) {
      ASSERT_EQ(records.size(), 1U);
      EXPECT_EQ(records[0].detail.status, "failed");
      EXPECT_EQ(records[0].detail.error, started.error().message);
    } else {
      EXPECT_TRUE(records.empty());
    }
    std::vector<std::string> tracks = scene.track_files();
    if (c.earlier_microphone_file) {
      ASSERT_TRUE(*seen);
      EXPECT_EQ(testing::read_file((*seen)->microphone), *c.earlier_microphone_file);
      // The earlier file ends in ".wav" and is therefore listed, but it has no valid header. Once
      // it is taken out, the row's expected count of 0 tracks holds.
      std::erase(tracks, (*seen)->microphone.filename().string());
    }
    EXPECT_EQ(tracks.size(), c.valid_tracks);
    for (const std::string& name : tracks) {
      EXPECT_TRUE(inspect_meeting_wav(scene.meetings / name)) << name;
    }
    // Applies to a start that got its paths but must stop before creating tracks, which here is
    // the row with a file at the microphone path.
    if (*seen && c.valid_tracks == 0) {
      EXPECT_FALSE(fs::exists((*seen)->mixed)) << "no track is created before the paths pass";
    }

    // That row put a handle into the slot itself, and the refusal must not remove it.
    if (c.name != "a meeting is recording") {
      EXPECT_EQ(scene.recording(), nullptr);
    }
    EXPECT_FALSE(scene.holds_token());
    EXPECT_EQ(meeting_busy_count(), 0U) << "every busy token is let go";
    AppState state = testing::state_of(*scene.runtime);
    EXPECT_FALSE(state.meeting_recording);
    EXPECT_FALSE(state.active_meeting_id);
    if (c.shown_as_message) {
      EXPECT_EQ(state.error, started.error().message);
      // At least one, not exactly one, because other changes during the start may publish as well.
      EXPECT_GE(published->load(), 1U);
    } else {
      EXPECT_FALSE(state.error);
    }

    // Nothing is left locked: the locks a start takes are free again.
    EXPECT_TRUE(try_lock(scene.runtime->capture_session));
    // A lock still held makes try_lock fail the check, where a plain lock would hang the test.
    // Each guard ends with its own statement, so these probes do not keep the cleanup below
    // waiting.
    EXPECT_TRUE(try_lock(scene.runtime->dictation.slot));
    EXPECT_TRUE(try_lock(scene.runtime->meeting_recording));
    (void)stop_microphone_check(*scene.runtime);
    lock(scene.runtime->dictation.slot).value()->final_text_copying = false;
    *lock(scene.runtime->meeting_recording).value() = nullptr;
  }
}

TEST_F(StartRecordingFixture, StartsWithTheTitleRules) {
  struct Case {
    std::string title;
    std::string stored;  // empty: refused, nothing created
    bool title_user_edited = false;
  };
  // A blank title becomes "Untitled meeting" and does not count as the user's own. Outer spaces
  // are trimmed, so " Team sync " is stored as "Team sync". A tab inside the title is refused, not
  // replaced.
  const std::vector<Case> cases = {
      {"   ", "Untitled meeting", false},
      {" Team sync ", "Team sync", true},
      {"Team\tsync", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto started = start(c.title, "both");
    std::vector<MeetingRecord> records = this->records();
    if (c.stored.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, "Meeting titles must contain 1\u20131,024 bytes without control characters.");
      // The folder must be empty, so the title is checked before the record or any track is
      // written.
      EXPECT_TRUE(testing::names_in(meetings).empty());
      EXPECT_EQ(recording(), nullptr);
      EXPECT_EQ(meeting_busy_count(), 0U);
      continue;
    }
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->title, c.stored);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].detail.title, c.stored);
    EXPECT_EQ(records[0].title_user_edited, c.title_user_edited);
    // The recording must end before the next row, whose start would otherwise be refused because a
    // meeting is already recording.
    ASSERT_TRUE(end_recording());
    // Each row expects exactly one record, so the folder is emptied. By now the recorder's thread
    // has been joined and no longer writes there.
    fs::remove_all(meetings);
    fs::create_directories(meetings);
  }
}

// A recording of `both` on a computer without system audio: the real recorder records the
// test player's tone as its microphone, with no sound server.
TEST_F(StartRecordingFixture, RecordsTheMicrophoneAloneWhereSystemAudioCannotBeRecorded) {
  std::vector<double> tone;
  // Longer than the test waits, so that the level it waits for is the tone's.
  for (std::uint32_t i = 0; i < 20 * 16'000; ++i)
    tone.push_back(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 16'000));
  const fs::path wav = temp / "tone.wav";
  testing::write_wav_file(wav, 16'000, 1, testing::WavEncoding::Pcm16, tone);
  testing::ScopedEnv test_audio{"MURMLET_TEST_AUDIO", wav.c_str()};
  {
    // Earlier values are planted so that the checks after the start can show that it clears them.
    // The inner scope frees the lock before the start needs the state.
    auto state = lock_app_state(runtime->app_state).value();
    state->error = "An earlier message.";
    state->meeting_source_status = {"An earlier notice."};
    state->guard_reason = "earlier";
  }
  // Kept by the listener too: a publication on another thread may still be running at the end.
  struct Published {
    std::mutex mutex;
    std::vector<AppState> snapshots;
  };
  auto published = std::make_shared<Published>();
  shell::ListenerId listener = shell::listen_snapshot_event(
      shell::event_sink(app()), std::string(kAppStateEvent), [](std::string_view) {},
      [published](const AppState& snapshot) {
        // Publications can come from more than one thread, so the list is changed and read only
        // under this mutex.
        std::scoped_lock hold(published->mutex);
        published->snapshots.push_back(snapshot);
      });

  StartRecordingSeams seams;
  // Only the permission answer is replaced; the rest of the seams keep their defaults, so the
  // recorder opens its source from the file named above.
  seams.recorder.permission_status = [] { return PermissionState::Unsupported; };
  auto started = start("Design review", "both", seams);
  shell::unlisten_event(shell::event_sink(app()), listener);
  ASSERT_TRUE(started) << started.error().message;

  EXPECT_EQ(started->status, "recording");
  // The start asked for "both" and still succeeds: the source is narrowed to what can be recorded,
  // and the record tells which one it was.
  EXPECT_EQ(started->source, "microphone");
  std::vector<MeetingRecord> records = this->records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].detail.id, started->id);
  EXPECT_EQ(records[0].detail.status, "recording");
  const MeetingAudioPaths paths = meeting_audio_paths(runtime->store, started->id).value();
  // All three files exist even though one source records. The expected list is in name order:
  // "mic", "system", then "wav".
  EXPECT_EQ(track_files(),
            (std::vector<std::string>{started->id + ".mic.wav", started->id + ".system.wav", started->id + ".wav"}));

  std::shared_ptr<ActiveRecording> handle = recording();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->meeting_id, started->id);
  EXPECT_EQ(handle->source_levels, nullptr) << "a recording of one source keeps no source levels";
  {
    // Copies the issue state in one statement, so its lock is free again while the checks run
    // beside a live recorder.
    RecordingIssueState status = **lock(*handle->issues);
    ASSERT_TRUE(status.notices[1]);
    EXPECT_EQ(status.notices[1]->text, kSystemAudioNotRecordedText);
    // Without an expiry the notice is not one that lapses after a time, as a reconnection notice
    // would.
    EXPECT_FALSE(status.notices[1]->expires_at);
    EXPECT_EQ(status.system_audio, SystemAudioIssue::Unsupported);
  }
  EXPECT_TRUE(holds_token());
  EXPECT_EQ(meeting_busy_count(), 2U) << "the start's token in its slot and the recorder's own";

  AppState state = testing::state_of(*runtime);
  EXPECT_TRUE(state.meeting_recording);
  EXPECT_EQ(state.active_meeting_id, started->id);
  EXPECT_TRUE(state.tab_visible);
  EXPECT_TRUE(state.tab_expanded);
  EXPECT_FALSE(state.tab_temporary);
  EXPECT_FALSE(state.error);
  EXPECT_FALSE(state.guard_reason);
  EXPECT_TRUE(state.meeting_source_status.empty());
  {
    std::scoped_lock hold(published->mutex);
    EXPECT_TRUE(std::ranges::any_of(published->snapshots, [&](const AppState& snapshot) {
      return snapshot.meeting_recording && snapshot.active_meeting_id == started->id;
    })) << "the recording is published";
  }

  // A second start while this one records creates nothing.
  auto second = start("Another meeting", "both", seams);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kMeetingAlreadyRecordingMessage);
  EXPECT_EQ(this->records().size(), 1U);
  EXPECT_EQ(recording(), handle);

  // Waiting for a level above zero makes sure that audio has been mixed before the stop, which the
  // length checks below rely on.
  ASSERT_TRUE(eventually([&] { return handle->live_level->load() > 0.0F; }))
      << "the recorder must mix the test player's tone";
  std::optional<RecorderResult> result = end_recording();
  ASSERT_TRUE(result);
  // There are two layers to check: the optional says that a recorder answered, and the result
  // inside it says that the recording ended without an error.
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_GT((*result)->duration, 0.0);
  auto seconds = inspect_meeting_wav(paths.microphone);
  ASSERT_TRUE(seconds) << seconds.error().message;
  EXPECT_GT(*seconds, 0.0);
  EXPECT_EQ(meeting_busy_count(), 0U);
}

TEST_F(StartRecordingFixture, OneOfTwoRacingStartsRecords) {
  std::promise<void> go;
  // A shared future lets both threads wait for the same signal, so the two starts begin as close
  // together as possible.
  std::shared_future<void> gate = go.get_future().share();
  auto racer = [&] {
    gate.wait();
    return start("Design review", "both");
  };
  auto first = std::async(std::launch::async, racer);
  auto second = std::async(std::launch::async, racer);
  go.set_value();
  Result<MeetingDetail> answers[] = {first.get(), second.get()};
  const auto recorded = std::ranges::count_if(answers, [](const auto& answer) { return answer.has_value(); });
  EXPECT_EQ(recorded, 1);
  for (const auto& answer : answers) {
    if (!answer) {
      // The loser may be turned away at any moment of the winner's start, but it must get this one
      // message and leave no record of its own.
      EXPECT_EQ(answer.error().message, kMeetingAlreadyRecordingMessage);
    }
  }
  std::vector<MeetingRecord> records = this->records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].detail.status, "recording");
  ASSERT_NE(recording(), nullptr);
  EXPECT_EQ(recording()->meeting_id, records[0].detail.id);
  EXPECT_EQ(meeting_busy_count(), 2U);
}

TEST_F(StartRecordingFixture, MarksTheRecordFailedWhenTheRecorderIsNotReadyInTwentySeconds) {
  ManualClock clock = make_manual_clock();
  StartRecordingSeams seams = sourceless_start();
  seams.recorder.clock = clock;
  // The recorder thread is held back, as a device that takes too long to open would hold it.
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended_future = ended->get_future().share();
  // The gate's future can be taken from the promise only once, so this seam supports a single
  // recorder thread. `ended` is set after the body returns, since the test has no thread handle to
  // join.
  seams.recorder.start_thread = [release, ended](std::move_only_function<void()> body) -> Result<std::thread> {
    return std::thread([gate = release->get_future(), ended, body = std::move(body)]() mutable {
      gate.wait();
      body();
      ended->set_value();
    });
  };
  // The start blocks on the manual clock, so it runs on another thread while this one moves the
  // time.
  auto answer = std::async(std::launch::async, [&] { return start("Design review", "both", seams); });
  ASSERT_TRUE(eventually([&] {
    // Ends the wait early if the start has already answered; the assertion below then fails and
    // shows its message.
    if (answer.wait_for(0s) == std::future_status::ready) return true;
    std::scoped_lock hold(clock.state->mutex);
    // The clock may move only once the start is waiting. A wait that began after the advance would
    // have a deadline that nothing reaches.
    return std::ranges::any_of(clock.state->waiters, [&](const auto& waiter) {
      return waiter.deadline == clock.state->now + kRecorderReadinessWait;
    });
  })) << "the start must wait for the recorder to be ready";
  ASSERT_NE(answer.wait_for(0s), std::future_status::ready) << answer.get().error().message;
  advance(clock, kRecorderReadinessWait);
  auto started = answer.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kRecorderNotReadyText);
  std::vector<MeetingRecord> records = this->records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].detail.status, "failed");
  EXPECT_EQ(records[0].detail.error, kRecorderNotReadyText);
  EXPECT_EQ(recording(), nullptr);
  EXPECT_FALSE(holds_token());

  // The recorder is let go only now, so it first runs after the start has given up and marked the
  // record failed.
  release->set_value();
  // The detached recorder sleeps on the same manual clock: keep it moving until it has ended.
  EXPECT_TRUE(eventually([&] {
    advance(clock, 5ms);
    return ended_future.wait_for(0s) == std::future_status::ready;
  })) << "the detached recorder must end on its raised stop flag";
  EXPECT_EQ(meeting_busy_count(), 0U) << "the recorder's token goes with its thread";
  for (const std::string& name : track_files()) {
    EXPECT_TRUE(inspect_meeting_wav(meetings / name)) << name << ": the captured audio is preserved";
  }
  // A start that fails this late keeps its tracks: all three files stay, each with a valid header.
  EXPECT_EQ(track_files().size(), 3U);
}

}  // namespace
}  // namespace murmlet
