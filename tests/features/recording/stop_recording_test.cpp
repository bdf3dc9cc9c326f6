/*
 * Checks how a meeting recording ends, in three stages. The first tests stop a recording that runs
 * on a real recorder thread and compare the stop's answer with the stored record and the published
 * state. The next ones need no recorder: they create a finalizing record with its mixed track and
 * hand a ready-made recorder answer to the finishing step. The last one races starts and stops on
 * one runtime and checks the state after each round. Stops wait on a manual clock, so their wait
 * ends when the recorder answers or a test advances that clock.
 */
#include "features/recording/stop_recording.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/recording/start_recording.h"
#include "meetings/library.h"
#include "meetings/meeting_operations.h"
#include "meetings/meeting_record.h"
#include "meetings/transcription.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/running_recording.h"
#include "support/running_shell.h"
#include "support/scoped_env.h"
#include "support/sourceless_recorder.h"
#include "support/startup_runtime.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {
// Named apart: the test files of one unity batch share their anonymous namespace.
namespace recording_stop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::RunningRecording;
using testing::SourceAnswer;
using testing::startup_runtime_in;
using testing::state_of;
using testing::TempDir;

// Breaks a mutex the way a failing holder would, so that later locks of it report an error instead
// of the value.
template <class T>
void poison(PoisonableMutex<T>& mutex) {
  try {
    // The guard must still be alive when the exception is thrown. It is destroyed during
    // unwinding, and that marks the mutex as broken; a guard released before the throw would leave
    // it usable.
    auto guard = lock(mutex);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {}
}

// The data folder, its Runtime and the shell whose pool finishes what the stop leaves behind.
// Declared in this order, the recorder is joined, then the shell's pool, before the folder goes.
struct StopRun {
  TempDir data;
  std::shared_ptr<Runtime> runtime = startup_runtime_in(data);
  testing::RunningShell shell;
  // Time stands still here until a test calls advance, so a stop cannot run out of its wait by
  // accident on a slow machine.
  ManualClock manual = make_manual_clock();
  RunningRecording recording;

  // Reads the record from the store on each call, so a caller sees what background work has
  // written since. A failed load is reported as a test failure and yields an empty record, which
  // lets the caller's remaining checks run.
  MeetingRecord record() {
    auto loaded = load_meeting_record(runtime->meetings, recording.meeting_id);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded.value_or(MeetingRecord{});
  }
  // Loads the record, changes the status alone and writes it back, so the other fields keep what
  // the start stored. The assertion ends only this helper when the write fails; the calling test
  // goes on.
  void write_status(std::string_view status) {
    MeetingRecord changed = record();
    changed.detail.status = std::string(status);
    ASSERT_TRUE(write_meeting_record(runtime->meetings, changed));
  }
  // The recorder has written audio to the tracks: its tone delivered some, and, for a stop that
  // must find audio in the mixed track's header when the recorder never finishes it, that too.
  void wait_for_audio(bool on_disk) {
    ASSERT_TRUE(eventually([&] { return recording.opened->delivered_samples() > 0; })) << "the tone's first audio";
    if (!on_disk) return;
    // A header that cannot be read yet counts as 0.0 seconds, so the poll goes on instead of
    // failing on a file the recorder is still writing.
    ASSERT_TRUE(eventually([&] { return inspect_meeting_wav(recording.paths.mixed).value_or(0.0) > 0; }))
        << "a header rewrite of the mixed track that counts audio";
  }
  bool operations_idle() { return lock(*runtime->meetings.operations).value()->empty(); }
};

// Checks that an ended recording has left both places that own it, the recording slot and the
// token slot, and that the published state shows no trace of it. Both mutexes must be unbroken,
// since the locks are unwrapped without a check.
void expect_recording_cleared(StopRun& run, const std::string& name) {
  EXPECT_EQ(*lock(run.runtime->meeting_recording).value(), nullptr) << name;
  EXPECT_FALSE(lock(run.runtime->recording_token).value()->has_value()) << name << ": the token left its slot";
  AppState state = state_of(*run.runtime);
  EXPECT_FALSE(state.meeting_recording) << name;
  EXPECT_FALSE(state.active_meeting_id.has_value()) << name;
  EXPECT_EQ(state.audio_level, 0.0F) << name;
  EXPECT_FALSE(state.meeting_levels.has_value()) << name;
  EXPECT_TRUE(state.meeting_source_status.empty()) << name;
  EXPECT_FALSE(state.meeting_system_audio.has_value()) << name;
}

TEST(StopMeetingRecording, EndsTheRecordingAndStoresWhatTheRecorderAnswered) {
  struct Case {
    std::string name;
    std::optional<std::string> source;  // none: nothing records
    SourceAnswer microphone = SourceAnswer::LiveTone;
    bool audio_on_disk = false;             // wait for the mixed track's header to count audio
    std::optional<std::string> status_now;  // written over the record before the stop
    AutomaticTranscription transcription = AutomaticTranscription::Off;
    // When set, the stop must fail with exactly this text. For the cases whose status is failed
    // after a stop that ran, the stored record must carry the same text.
    std::optional<std::string> error;  // the stop's refusal or failure
    std::string status;                // of the record the stop answers, else of the stored record
    std::vector<std::string> warnings;
  };
  // A recorder thread that dies with audio on disk does not fail the meeting. The record becomes
  // ready and carries this one warning, the early-stop prefix followed by the failure's text.
  const std::string early_stop = std::string(kRecordingStoppedEarlyPrefix) + std::string(kRecorderThreadFailedText);
  const std::vector<Case> cases = {
      {.name = "nothing records", .source = std::nullopt, .error = "No meeting is recording."},
      {.name = "a record no longer recording",
       .source = "microphone",
       .status_now = "failed",
       .error = "This meeting is no longer recording.",
       .status = "failed"},
      {.name = "a recorder that answers in time", .source = "microphone", .status = "ready"},
      {.name = "automatic transcription",
       .source = "microphone",
       .transcription = AutomaticTranscription::On,
       .status = "transcribing"},
      {.name = "the only source refused throughout",
       .source = "microphone",
       .microphone = SourceAnswer::Refused,
       .error = std::string(kNoAudioReceivedText),
       .status = "failed"},
      {.name = "a recorder thread that died",
       .source = "microphone",
       .microphone = SourceAnswer::FailsAtStop,
       .audio_on_disk = true,
       .status = "ready",
       .warnings = {early_stop}},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, runtime and shell, so revisions, slots and background jobs of
    // one case cannot reach the next.
    StopRun run;
    if (c.source) {
      testing::start_running_recording(*run.runtime, run.recording, *c.source, c.microphone);
      // A refused microphone delivers no samples, so waiting for its audio would only run into the
      // time limit.
      if (c.microphone != SourceAnswer::Refused) run.wait_for_audio(c.audio_on_disk);
    }
    if (c.status_now) run.write_status(*c.status_now);
    // Taken after the start and after the status was overwritten, so a later difference in
    // revision can come only from the stop or from work it began.
    const AppState before = state_of(*run.runtime);

    // The manual clock never moves: every recorder here answers within its drain.
    Result<MeetingDetail> stopped = stop_meeting_recording(run.runtime, run.shell.app(), c.transcription, run.manual);

    if (c.error) {
      ASSERT_FALSE(stopped) << c.name;
      EXPECT_EQ(stopped.error().message, *c.error) << c.name;
    } else {
      ASSERT_TRUE(stopped) << c.name << ": " << stopped.error().message;
      EXPECT_EQ(stopped->status, c.status) << c.name;
      EXPECT_EQ(stopped->recording_warnings, c.warnings) << c.name;
    }
    // Without a source there is no recording handle and no stored meeting, so the checks further
    // down have nothing to look at. An unchanged revision is the whole expectation.
    if (!c.source) {
      EXPECT_EQ(state_of(*run.runtime).revision, before.revision) << c.name << ": nothing is published";
      continue;
    }
    // Here the stop finds the stored status failed and refuses. The slot, the token and the
    // published state must all stay, and the status written by the test must not be replaced.
    if (c.status_now) {
      // The refused stop leaves the recording as it was, but its recorder ends all the same.
      EXPECT_EQ(*lock(run.runtime->meeting_recording).value(), run.recording.handle) << c.name;
      EXPECT_TRUE(lock(run.runtime->recording_token).value()->has_value()) << c.name;
      EXPECT_TRUE(state_of(*run.runtime).meeting_recording) << c.name;
      EXPECT_EQ(state_of(*run.runtime).revision, before.revision) << c.name;
      EXPECT_EQ(run.record().detail.status, "failed") << c.name;
      // The refused stop did not take the recorder's answer, so the test receives it here. This
      // also shows that the stop raised the flag before it refused, since nothing else tells the
      // recorder to end.
      auto answer = run.recording.handle->run->results->recv();
      ASSERT_TRUE(answer) << c.name << ": the recorder ends on the flag the stop raised";
      continue;
    }
    expect_recording_cleared(run, c.name);
    EXPECT_GT(state_of(*run.runtime).revision, before.revision) << c.name;
    EXPECT_FALSE(run.recording.handle->run->thread.joinable()) << c.name << ": the stop joins the recorder";
    MeetingRecord stored = run.record();
    // With automatic transcription on, a background job may already have moved the stored status
    // past transcribing, so the stored status is compared only when it is off.
    if (c.transcription == AutomaticTranscription::Off) {
      EXPECT_EQ(stored.detail.status, c.status) << c.name;
      EXPECT_TRUE(run.operations_idle()) << c.name << ": nothing else starts";
    }
    if (c.status == "failed") {
      EXPECT_EQ(stored.detail.error, c.error) << c.name;
    }
    if (c.status == "ready") {
      EXPECT_TRUE(stored.detail.has_audio) << c.name;
      EXPECT_GT(stored.detail.duration_seconds, 0) << c.name;
    }
    if (c.transcription == AutomaticTranscription::On) {
      // The transcription runs on: this data folder has no speech model, so it ends failed.
      EXPECT_TRUE(eventually([&] { return run.operations_idle() && run.record().detail.status != "transcribing"; }))
          << c.name << ": the transcription the stop started";
    }
  }
}

// Covers the stop that gives up waiting: it answers finalizing while the recorder still hangs, and
// the shell's pool stores the final record once the recorder answers.
TEST(StopMeetingRecording, LeavesARecorderThatTakesLongerToTheBlockingPool) {
  StopRun run;
  testing::start_running_recording(*run.runtime, run.recording, "microphone", SourceAnswer::HangsAtStop);
  run.wait_for_audio(false);
  // The stop blocks on the manual clock, so it needs a thread of its own while this one advances
  // the time.
  auto stopping = std::async(std::launch::async, [&] {
    return stop_meeting_recording(run.runtime, run.shell.app(), AutomaticTranscription::Off, run.manual);
  });
  // The clock may move only once the stop is registered as a waiter. If it were advanced earlier,
  // the stop would count its full wait from the later time and the steps below would not reach its
  // end.
  testing::wait_for_waiter_due_in(run.manual, kRecorderResultWait);
  // The recorder saw the raised flag and now hangs in its capture, so that only the wait's end
  // can answer the stop.
  ASSERT_TRUE(eventually([&] { return run.recording.opened->stops_seen.load() == 1; }))
      << "the recorder asking its capture to stop";
  // Stops one millisecond short of the limit: with a wait of 15 seconds the clock stands at 14.999
  // seconds after the stop began to wait, and the next step of 1 ms reaches the limit exactly.
  advance(run.manual, kRecorderResultWait - 1ms);
  // A wait of zero seconds only looks at the future; timeout means that the stop has not returned.
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout) << "the stop waits the whole 15 seconds";
  advance(run.manual, 1ms);
  Result<MeetingDetail> stopped = stopping.get();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->status, "finalizing");
  expect_recording_cleared(run, "in the background");
  EXPECT_EQ(run.record().detail.status, "finalizing");

  // Lets the hanging capture return, so the recorder can answer. Nobody waits in the stop any
  // more, so a record that becomes ready was finished by the pool.
  run.recording.opened->release_hung_captures();
  ASSERT_TRUE(eventually([&] { return run.record().detail.status == "ready"; })) << "the finishing on the pool";
  // The record is stored before the state is published, so seeing ready does not yet mean that the
  // state has caught up. The published meetings revision is polled until it reaches the store's
  // revision read here.
  const std::uint64_t stored_revision = run.runtime->store.revision->load();
  EXPECT_TRUE(eventually([&] { return state_of(*run.runtime).meetings_revision >= stored_revision; }))
      << "the state published after the meeting was stored";
  EXPECT_GT(run.record().detail.duration_seconds, 0);
}

// A failure in the middle of the stop must not leave the recording slot occupied. The caller gets
// the interrupted-operation error, the record stays finalizing and the recorder still ends.
TEST(StopMeetingRecording, ABrokenTokenSlotDropsTheRecordingWhichStillEnds) {
  StopRun run;
  testing::start_running_recording(*run.runtime, run.recording, "microphone", SourceAnswer::LiveTone);
  run.wait_for_audio(false);
  poison(run.runtime->recording_token);
  Result<MeetingDetail> stopped =
      stop_meeting_recording(run.runtime, run.shell.app(), AutomaticTranscription::Off, run.manual);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kInterruptedOperationMessage);
  // The slot is checked directly because expect_recording_cleared also unwraps the token's lock,
  // which is broken in this test.
  EXPECT_EQ(*lock(run.runtime->meeting_recording).value(), nullptr);
  EXPECT_EQ(run.record().detail.status, "finalizing");
  // The test's own handle keeps the result channel reachable after the runtime has dropped the
  // recording. The outer check is for an answer having arrived, the next one for that answer being
  // a success.
  auto answer = run.recording.handle->run->results->recv();
  ASSERT_TRUE(answer) << "the recorder ends on the raised flag with nobody waiting";
  EXPECT_TRUE(*answer) << answer->error().message;
}

// A stopped recording's record `finalizing`, its mixed track holding `seconds` of audio.
struct FinishRun {
  TempDir data;
  std::shared_ptr<Runtime> runtime = startup_runtime_in(data);
  testing::RunningShell shell;
  std::string id;
  // Shared with the finishing step through finish(), so issues placed here, or a broken mutex, are
  // what that step meets.
  std::shared_ptr<PoisonableMutex<RecordingIssueState>> status =
      std::make_shared<PoisonableMutex<RecordingIssueState>>();

  explicit FinishRun(double seconds) {
    auto created = create_meeting_record(runtime->meetings, "Design review", "microphone", meeting_status::kFinalizing,
                                         std::nullopt, true);
    EXPECT_TRUE(created) << created.error().message;
    id = created.value_or(MeetingDetail{}).id;
    const fs::path mixed = meeting_audio_paths(runtime->store, id).value().mixed;
    // One channel at 16,000 samples a second: 10 seconds give 160,000 samples, and 0 seconds give
    // a file without samples, which is how a case gets a track that holds no audio.
    std::vector<double> samples(static_cast<std::size_t>(seconds * 16'000), 0.25);
    testing::write_wav_file(mixed, 16'000, 1, testing::WavEncoding::Pcm16, samples);
  }
  RecordingFinish finish() {
    return RecordingFinish{.meeting_id = id,
                           .runtime = runtime,
                           .app = shell.app(),
                           .status = status,
                           .busy = std::nullopt,
                           .transcription = AutomaticTranscription::Off};
  }
};

// Builds a closed outage whose lost time is its full length, so 1 to 5 loses 4 seconds. The
// message is fixed to those two times; a call with others would carry a text that does not match
// its numbers.
RecordingIssue microphone_outage(double start, double end) {
  return RecordingIssue{.open = false,
                        .end = end,
                        .message = "Microphone disconnected at 0:01; it reconnected at 0:05.",
                        .start = start,
                        .count = 1,
                        .lost = end - start,
                        .source = kMicrophoneSource,
                        .kind = IssueKind::Disconnect};
}

TEST(FinishMeetingRecording, StoresTheAnswerAsReadyStoppedEarlyOrFailed) {
  // Characters, not bytes: the cut must not split one.
  const std::string long_failure = "Cannot write meeting audio: " + [] {
    std::string text;
    for (int i = 0; i < 3'000; ++i) text += "\u00fc";
    return text;
  }();
  // The limit applies to the failure text alone: 28 characters and 2,020 of the letters remain,
  // and the prefix comes on top of them.
  const std::string cut = std::string(kRecordingStoppedEarlyPrefix) + first_characters(long_failure, 2'048);
  const std::string held_warning = "Microphone disconnected at 0:01; it reconnected at 0:05.";
  struct Case {
    std::string name;
    double seconds = 10;  // of audio in the mixed track
    RecorderResult result;
    // Put into the shared status before the finish. They matter when the recorder answers with a
    // failure, because such an answer brings no issues of its own.
    std::vector<RecordingIssue> status_issues;
    std::vector<std::string> status_warnings;
    std::optional<std::string> error;
    std::string status;
    std::vector<std::string> warnings;
    // An early stop adds an outage of source recording that starts and ends at the track's length,
    // here 10 to 10, after those taken from the issues.
    std::vector<AudioOutage> outages;
  };
  const std::vector<Case> cases = {
      {.name = "a normal stop",
       .result = RecordedAudio{.issues = {microphone_outage(1, 5)}, .duration = 10},
       .status = "ready",
       .warnings = {held_warning},
       .outages = {{"microphone", 1, 5, "Microphone disconnected"}}},
      {.name = "an early stop with the recorder's issues",
       .result = fail(long_failure),
       .status_issues = {microphone_outage(1, 5)},
       .status_warnings = {held_warning},
       .status = "ready",
       .warnings = {held_warning, cut},
       .outages = {{"microphone", 1, 5, "Microphone disconnected"}, {"recording", 10, 10, "Recording ended early"}}},
      {.name = "an early stop without issues",
       .result = fail(long_failure),
       .status = "ready",
       .warnings = {cut},
       .outages = {{"recording", 10, 10, "Recording ended early"}}},
      {.name = "an early stop with no audio",
       .seconds = 0,
       .result = fail(long_failure),
       .status_issues = {microphone_outage(1, 5)},
       .error = long_failure,
       .status = "failed"},
      {.name = "a normal stop whose track lost its audio",
       .seconds = 0,
       .result = RecordedAudio{.issues = {}, .duration = 10},
       .error = "The recording contains no audio.",
       .status = "failed"},
  };
  for (const Case& c : cases) {
    FinishRun run(c.seconds);
    {
      // The inner block releases this guard before the finish runs, which locks the same mutex.
      auto held = lock(*run.status).value();
      held->final_issues = c.status_issues;
      held->final_warnings = c.status_warnings;
    }
    const std::uint64_t revision = state_of(*run.runtime).revision;
    Result<MeetingDetail> finished = finish_meeting_recording(run.finish(), c.result);
    MeetingRecord stored = load_meeting_record(run.runtime->meetings, run.id).value();
    EXPECT_EQ(stored.detail.status, c.status) << c.name;
    EXPECT_GT(state_of(*run.runtime).revision, revision) << c.name << ": published";
    if (c.error) {
      ASSERT_FALSE(finished) << c.name;
      EXPECT_EQ(finished.error().message, *c.error) << c.name;
      // The caller gets the whole failure text, while the record keeps at most its first 2,048
      // characters. The short no-audio text is the same in both places.
      EXPECT_EQ(stored.detail.error, first_characters(*c.error, 2'048)) << c.name;
      continue;
    }
    ASSERT_TRUE(finished) << c.name << ": " << finished.error().message;
    EXPECT_EQ(finished->status, c.status) << c.name;
    EXPECT_EQ(stored.detail.recording_warnings, c.warnings) << c.name;
    EXPECT_EQ(stored.detail.audio_outages, c.outages) << c.name;
    // A failed recorder answer carries no duration, so in the early-stop cases the 10 seconds can
    // come only from the audio in the mixed track.
    EXPECT_DOUBLE_EQ(stored.detail.duration_seconds, c.seconds) << c.name;
  }
}

// The recorder's answer is a good one here, yet the finish must report the interrupted operation
// and leave the record finalizing, neither ready nor failed.
TEST(FinishMeetingRecording, ABrokenRecorderStatusLeavesTheRecordFinalizing) {
  FinishRun run(10);
  poison(*run.status);
  Result<MeetingDetail> finished = finish_meeting_recording(run.finish(), RecordedAudio{.issues = {}, .duration = 10});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, kInterruptedOperationMessage);
  EXPECT_EQ(load_meeting_record(run.runtime->meetings, run.id).value().detail.status, "finalizing");
}

// With these seams a start succeeds but no audio arrives, so stopping such a recording ends its
// meeting as failed with the no-audio text. The race test builds its counts on that.
StartRecordingSeams sourceless_start_seams() {
  return StartRecordingSeams{.recorder = testing::sourceless_recorder_seams()};
}

Settings recording_settings() {
  Settings settings = testing::finished_setup_settings();
  settings.meeting_consent_acknowledged = true;
  settings.meeting_source = "microphone";
  return settings;
}

TEST(StartAndStopMeetingRecording, RacingStartsAndStopsLeaveOneConsistentState) {
  testing::FreshResourceState fresh;
  testing::ScopedEnv no_test_audio{"MURMLET_TEST_AUDIO", nullptr};
  TempDir data;
  std::shared_ptr<Runtime> runtime = startup_runtime_in(data, recording_settings());
  testing::RunningShell shell;
  ManualClock manual = make_manual_clock();  // never moves: every stop waits for its recorder
  // Both totals run across the rounds. Their difference is the number of recordings still running,
  // and started alone is the number of meetings the library must list.
  int started = 0;
  int stopped = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<std::future<Result<MeetingDetail>>> starts;
    std::vector<std::future<Result<MeetingDetail>>> stops;
    for (int i = 0; i < 3; ++i) {
      // The captures by reference hold because every future of the round is collected before the
      // next round or the end of the test.
      starts.push_back(std::async(std::launch::async, [&] {
        return start_meeting_recording(runtime, shell.app(), "Stand-up", "microphone", sourceless_start_seams());
      }));
      stops.push_back(std::async(std::launch::async, [&] {
        return stop_meeting_recording(runtime, shell.app(), AutomaticTranscription::Off, manual);
      }));
    }
    for (auto& start : starts) {
      ASSERT_EQ(start.wait_for(testing::kThreadWaitBound), std::future_status::ready) << "a start never returned";
      Result<MeetingDetail> answer = start.get();
      if (answer) {
        ++started;
        EXPECT_EQ(answer->status, "recording");
      } else {
        // Losing to a recording that already runs is the one refusal a start may give; another
        // error text fails the test.
        EXPECT_EQ(answer.error().message, kMeetingAlreadyRecordingMessage);
      }
    }
    for (auto& stop : stops) {
      ASSERT_EQ(stop.wait_for(testing::kThreadWaitBound), std::future_status::ready) << "a stop never returned";
      Result<MeetingDetail> answer = stop.get();
      // A recorder that heard nothing fails the meeting: the stop still ended it.
      if (answer || answer.error().message == kNoAudioReceivedText) ++stopped;
      if (!answer) {
        EXPECT_TRUE(answer.error().message == kNoAudioReceivedText ||
                    answer.error().message == kNoMeetingRecordingMessage)
            << answer.error().message;
      }
    }

    // One consistent state: at most one recording, shown exactly where it is kept.
    std::shared_ptr<ActiveRecording> running = *lock(runtime->meeting_recording).value();
    const bool holds_token = lock(runtime->recording_token).value()->has_value();
    const AppState state = state_of(*runtime);
    // For example, two successful starts and one effective stop leave 2 - 1 = 1 recording, so the
    // slot must be filled; two of each must leave it empty.
    EXPECT_EQ(started - stopped, running ? 1 : 0) << "round " << round;
    EXPECT_EQ(holds_token, running != nullptr) << "round " << round;
    EXPECT_EQ(state.meeting_recording, running != nullptr) << "round " << round;
    EXPECT_EQ(state.active_meeting_id, running ? std::optional(running->meeting_id) : std::nullopt)
        << "round " << round;
    MeetingListing listing = list_meetings(runtime->meetings).value();
    ASSERT_EQ(listing.rows.size(), static_cast<std::size_t>(started)) << "round " << round;
    for (const MeetingSummary& row : listing.rows) {
      const bool live = running && row.id == running->meeting_id;
      // The recordings of this test hear nothing, so a meeting that has ended is failed. Only the
      // one still held in the slot may say recording.
      EXPECT_EQ(row.status, live ? "recording" : "failed") << "round " << round << ": " << row.id;
    }
    // Ends a leftover recording, so the next round begins with an empty slot and with equal
    // totals.
    if (running) {
      Result<MeetingDetail> last = stop_meeting_recording(runtime, shell.app(), AutomaticTranscription::Off, manual);
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().message, kNoAudioReceivedText);
      ++stopped;
    }
  }
  // Without a single successful start the checks above would hold trivially.
  EXPECT_GT(started, 0);
}

}  // namespace recording_stop
}  // namespace
}  // namespace murmlet
