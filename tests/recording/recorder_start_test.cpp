/*
 * Checks how a recording is started, from the validation of its source and paths to a running
 * handle or a refusal, using a recorder whose seams deliver no audio. A start first validates,
 * then creates the three track files, then launches the recorder thread and waits for its
 * readiness. The tests stop that path at each stage and check which files are left and whether
 * they are readable WAV files. One test moves a manual clock to run out the wait for readiness.
 * The last two cover the stored meeting record with its title and the notice shown when system
 * audio is unavailable.
 */
#include "recording/recorder_start.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "audio/system_audio_capture.h"
#include "meetings/meeting_ai.h"
#include "recording/recording_source.h"
#include "support/eventually.h"
#include "support/sourceless_recorder.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::sourceless_recorder_seams;
using testing::TempDir;
using testing::write_file;

// Only builds the names and creates nothing, so a test can change one path or put a file in its
// way before the start.
MeetingAudioPaths paths_in(const fs::path& folder) {
  return {folder / "m.wav", folder / "m.mic.wav", folder / "m.system.wav"};
}

TEST(RecorderStart, RefusesASourceOrPathsBeforeCreatingAnyTrack) {
  // The expected message is a function because the refusals name a path inside a temporary folder
  // that exists only once the case runs.
  struct Case {
    std::string name;
    std::string source;
    std::function<MeetingAudioPaths(const fs::path&)> prepare;  // lays out the folder, gives the paths
    std::function<std::string(const MeetingAudioPaths&)> message;
  };
  std::vector<Case> cases = {
      {"capitalised source", "Both", paths_in,
       [](const MeetingAudioPaths&) { return "Choose microphone, system, or both for the meeting source."; }},
      {"mixed and system alike", "both",
       [](const fs::path& folder) {
         MeetingAudioPaths paths = paths_in(folder);
         // Two equal paths out of three are enough for a refusal, even though neither file exists
         // yet.
         paths.system = paths.mixed;
         return paths;
       },
       [](const MeetingAudioPaths&) { return "Meeting mix and source recordings need three different paths."; }},
      {"a file at the microphone path", "microphone",
       [](const fs::path& folder) {
         MeetingAudioPaths paths = paths_in(folder);
         write_file(paths.microphone, "earlier");
         return paths;
       },
       [](const MeetingAudioPaths& paths) {
         return "Refusing to overwrite an existing meeting recording: " + paths.microphone.string();
       }},
      {"a link at the system path to an existing file", "both",
       [](const fs::path& folder) {
         MeetingAudioPaths paths = paths_in(folder);
         write_file(folder / "elsewhere.wav", "earlier");
         // The track path itself is only a link here. Creating the track through it would
         // overwrite elsewhere.wav, so the link has to count as an existing recording.
         fs::create_symlink(folder / "elsewhere.wav", paths.system);
         return paths;
       },
       [](const MeetingAudioPaths& paths) {
         return "Refusing to overwrite an existing meeting recording: " + paths.system.string();
       }},
  };
  for (const Case& c : cases) {
    TempDir temp;
    MeetingAudioPaths paths = c.prepare(temp.path());
    // Listed after prepare, so the files a case lays out itself are part of the expected listing
    // and only a newly created track makes a difference.
    std::vector<std::string> before = names_in(temp.path());
    auto started = start_recorder(paths, c.source, std::nullopt, sourceless_recorder_seams(PermissionState::Ready));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message, c.message(paths)) << c.name;
    EXPECT_EQ(names_in(temp.path()), before) << c.name << ": no track may be created";
  }
}

// The system track is created last, so its failure comes when the other two files are already on
// disk. They must be complete WAV files of zero length, not empty or half-written ones.
TEST(RecorderStart, LeavesTheEarlierTracksValidWhenTheSystemTrackCannotBeCreated) {
  TempDir temp;
  MeetingAudioPaths paths = paths_in(temp.path());
  // A regular file cannot be a parent folder, so creating blocker/m.system.wav fails whatever
  // rights the test runs with.
  write_file(temp / "blocker", "a file where a folder would be needed");
  paths.system = temp / "blocker" / "m.system.wav";
  auto started = start_recorder(paths, "both", std::nullopt, sourceless_recorder_seams(PermissionState::Ready));
  ASSERT_FALSE(started);
  for (const fs::path& path : {paths.mixed, paths.microphone}) {
    auto seconds = inspect_meeting_wav(path);
    ASSERT_TRUE(seconds) << path << ": " << seconds.error().message;
    EXPECT_EQ(*seconds, 0.0) << path;
  }
}

TEST(RecorderStart, ReturnsARunningHandleThatEndsOnItsStopFlag) {
  for (RecorderMode mode : {RecorderMode::Microphone, RecorderMode::Both}) {
    TempDir temp;
    MeetingAudioPaths paths = paths_in(temp.path());
    const std::string source = mode == RecorderMode::Both ? "both" : "microphone";
    auto started = start_recorder(paths, source, std::nullopt, sourceless_recorder_seams(PermissionState::Ready));
    ASSERT_TRUE(started) << source << ": " << started.error().message;
    std::shared_ptr<ActiveRecording> handle = *started;
    // Levels for the separate sources exist only when both are recorded; with a single source the
    // pointer is null.
    EXPECT_EQ(handle->source_levels != nullptr, mode == RecorderMode::Both) << source;
    ASSERT_TRUE(handle->run && handle->run->results) << source;
    EXPECT_TRUE(handle->run->thread.joinable()) << source;

    handle->stop_flag->store(true);
    // Blocks until the recorder answers. An empty optional would mean that the channel closed
    // without a result, which is different from a result that holds an error.
    std::optional<RecorderResult> result = handle->run->results->recv();
    ASSERT_TRUE(result) << source << ": the recorder must answer once";
    ASSERT_FALSE(*result) << source;
    // The seams deliver no sound, so even an orderly stop ends in the no-audio error. The tracks
    // must be valid all the same.
    EXPECT_EQ(result->error().message, kNoAudioReceivedText) << source;
    // The result can arrive before the thread has ended, so the join comes before the files are
    // inspected.
    handle->run->thread.join();
    for (const fs::path& path : {paths.mixed, paths.microphone, paths.system}) {
      EXPECT_TRUE(inspect_meeting_wav(path)) << source << ": " << path;
    }
  }
}

// A refusal by the recorder comes back through the readiness wait as the error of the start
// itself, so the caller gets no handle it would have to stop.
TEST(RecorderStart, ReturnsTheRecordersRefusalAfterItsThreadEnded) {
  TempDir temp;
  MeetingAudioPaths paths = paths_in(temp.path());
  auto started = start_recorder(paths, "system", std::nullopt, sourceless_recorder_seams(PermissionState::Unsupported));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kSystemAudioUnsupportedText);
  // Joined before the answer: the recorder has closed all three files.
  for (const fs::path& path : {paths.mixed, paths.microphone, paths.system}) {
    EXPECT_TRUE(inspect_meeting_wav(path)) << path;
  }
}

TEST(RecorderStart, GivesUpWaitingAfterTwentySecondsAndTheRecorderStillEndsOnItsFlag) {
  TempDir temp;
  MeetingAudioPaths paths = paths_in(temp.path());
  ManualClock clock = make_manual_clock();
  RecorderStartSeams seams = sourceless_recorder_seams(PermissionState::Ready);
  seams.clock = clock;
  // The thread starts but holds the recorder back until the wait has given up, as a device that
  // takes too long to open would.
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended_future = ended->get_future().share();
  seams.start_thread = [release, ended](std::move_only_function<void()> body) -> Result<std::thread> {
    // A promise hands out its future only once, so this seam can start one thread and no more.
    return std::thread([gate = release->get_future(), ended, body = std::move(body)]() mutable {
      gate.wait();
      body();
      ended->set_value();
    });
  };
  // The start blocks on the manual clock, so it needs a thread of its own while this one moves the
  // time.
  auto answer =
      std::async(std::launch::async, [&] { return start_recorder(paths, "microphone", std::nullopt, seams); });
  // Moving the clock before the start has begun to wait would put its deadline 20 seconds after
  // the moved time, and the 19 + 1 seconds below would no longer reach it.
  wait_for_waiters(clock, 1);  // the start waits for readiness
  advance(clock, std::chrono::seconds(19));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the start must wait the whole 20 seconds";
  advance(clock, std::chrono::seconds(1));
  auto started = answer.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kRecorderNotReadyText);

  // Only now does the recorder body run, long after its caller has left. It finds the stop flag
  // already raised by the start that gave up.
  release->set_value();
  // The detached recorder sleeps on the same manual clock: keep it moving until it has ended.
  EXPECT_TRUE(testing::eventually([&] {
    advance(clock, std::chrono::milliseconds(5));
    return ended_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the detached recorder must end on its raised stop flag";
  for (const fs::path& path : {paths.mixed, paths.microphone, paths.system}) {
    EXPECT_TRUE(inspect_meeting_wav(path)) << path;
  }
}

TEST(RecorderStart, CreatesTheRecordingRecordWithItsTitleRules) {
  // In a refusal row title_user_edited keeps its default, since no record exists to compare it
  // with.
  struct Case {
    std::string title;
    std::string source;
    std::string answer;  // the stored title, or the refusal
    bool title_user_edited = false;
  };
  // A blank title gets the default name and does not count as edited by the user, while " Team
  // sync " is trimmed and does. A tab inside the title is refused, and so are "import" and "Both",
  // because the source must match exactly.
  std::vector<Case> cases = {
      {"   ", "both", "Untitled meeting", false},
      {" Team sync ", "microphone", "Team sync", true},
      {"Team\tsync", "both", "Meeting titles must contain 1\u20131,024 bytes without control characters."},
      {"Team sync", "import", "Choose microphone, system audio, or both."},
      {"Team sync", "Both", "Choose microphone, system audio, or both."},
  };
  for (const Case& c : cases) {
    TempDir temp;
    fs::create_directories(temp / "meetings");
    MeetingLibraryContext meetings{.store = make_data_store(temp.path())};
    meetings.titles = std::make_shared<TitleWorkerRecord>();
    // Stands for a title job in progress; it starts false, so a true value afterwards can only
    // come from the call under test.
    auto title_job = std::make_shared<std::atomic<bool>>(false);
    **lock(meetings.titles->job) = title_job;

    auto created = create_recording_record(meetings, c.title, c.source);
    // Checked before the result is looked at, because the job must be told to give way even when
    // the title or source is then refused.
    EXPECT_TRUE(title_job->load()) << c.title << ": a running title job gives up the model first";
    if (!created) {
      EXPECT_EQ(created.error().message, c.answer) << c.title;
      EXPECT_TRUE(names_in(temp / "meetings").empty()) << c.title;
      continue;
    }
    EXPECT_EQ(created->title, c.answer) << c.title;
    EXPECT_EQ(created->status, "recording");
    EXPECT_EQ(created->source, c.source);
    // Read back from the store, so that the flag is checked as it was saved and not only as it was
    // returned.
    MeetingRecord stored = read_meeting_record(meetings.store, created->id).value();
    EXPECT_EQ(stored.title_user_edited, c.title_user_edited) << c.title;
    EXPECT_EQ(names_in(temp / "meetings"), std::vector<std::string>{created->id + ".json"}) << c.title;
  }
}

TEST(RecorderStart, MarksSystemAudioUnavailableUntilTheRecordingEnds) {
  PoisonableMutex<RecordingIssueState> status;
  mark_system_audio_unavailable(status);
  // Copies the state out, so the lock is held for this statement only.
  RecordingIssueState state = **lock(status);
  ASSERT_TRUE(state.notices[1]);
  EXPECT_EQ(state.notices[1]->text, kSystemAudioNotRecordedText);
  // Without an expiry time the notice does not go away by itself.
  EXPECT_FALSE(state.notices[1]->expires_at);
  EXPECT_FALSE(state.notices[0]);
  EXPECT_EQ(state.system_audio, SystemAudioIssue::Unsupported);
}

}  // namespace
}  // namespace murmlet
