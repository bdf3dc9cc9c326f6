#include "features/recording/recording_monitor.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "meetings/meeting_record.h"
#include "recording/active_recording.h"
#include "shell/async_runtime.h"
#include "support/eventually.h"
#include "support/manual_clock_driver.h"
#include "support/running_recording.h"
#include "support/running_shell.h"
#include "support/startup_runtime.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finished_setup_settings;
using testing::startup_runtime_in;
using testing::state_of;
using testing::TempDir;

// A recording's shared values as the recorder would fill them, with no recorder behind them.
struct FakeRecording {
  std::shared_ptr<ActiveRecording> recording = std::make_shared<ActiveRecording>();

  explicit FakeRecording(std::string meeting_id) { recording->meeting_id = std::move(meeting_id); }
};

void show_recording(Runtime& runtime, const FakeRecording& fake) {
  *lock(runtime.meeting_recording).value() = fake.recording;
  auto state = lock(runtime.app_state).value();
  state->meeting_recording = true;
  state->active_meeting_id = fake.recording->meeting_id;
}

struct MonitorRun {
  TempDir data;
  std::shared_ptr<Runtime> runtime = startup_runtime_in(data);
  ManualClock manual = make_manual_clock();
  testing::RunningShell shell;

  void start() { shell::spawn_task(shell.app(), run_recording_monitor(shell.app(), runtime, manual)); }
  // Waits for the monitor's sleep to begin, then ends it. The sleep that the last pass ended may
  // still be listed until its thread has woken: only a sleep whose deadline is still ahead is the
  // next one, and an advance before it began would push its deadline out of reach.
  void pass() {
    testing::wait_for_pending_waiter(manual);
    advance(manual, kRecordingMonitorPeriod);
  }
};

TEST(RecordingMonitor, PublishesLevelsWithinBoundsTheCurrentNoticesAndTheSystemAudioState) {
  MonitorRun run;
  FakeRecording fake("meeting-1");
  fake.recording->live_level->store(1.7F);
  fake.recording->source_levels = std::make_shared<SourceLevels>();
  fake.recording->source_levels->microphone.store(1.7F);
  fake.recording->source_levels->system.store(-0.2F);
  {
    auto issues = lock(*fake.recording->issues).value();
    issues->notices[0] =
        RecordingNotice{"System audio was lost; recording continues from the microphone.", std::nullopt};
    issues->notices[1] = RecordingNotice{"Microphone reconnected.", now(run.manual) + 100ms};
    issues->system_audio = SystemAudioIssue::PermissionMissing;
  }
  show_recording(*run.runtime, fake);
  run.start();
  run.pass();
  ASSERT_TRUE(eventually([&] { return state_of(*run.runtime).meeting_system_audio.has_value(); }));
  AppState state = state_of(*run.runtime);
  EXPECT_EQ(state.audio_level, 1.0F);
  ASSERT_TRUE(state.meeting_levels.has_value());
  EXPECT_EQ(state.meeting_levels->microphone, 1.0F);
  EXPECT_EQ(state.meeting_levels->system, 0.0F);
  EXPECT_EQ(state.meeting_source_status,
            (std::vector<std::string>{"System audio was lost; recording continues from the microphone."}));
  EXPECT_EQ(state.meeting_system_audio, "permission");
  // Every published snapshot keeps its levels within what the front end accepts.
  auto text = app_snapshot_to_json(
      build_app_snapshot({run.runtime->app_state, run.runtime->updater, run.runtime->store}).value());
  EXPECT_NE(text.value().find("\"audioLevel\":1"), std::string::npos);

  fake.recording->live_level->store(std::numeric_limits<float>::quiet_NaN());
  fake.recording->source_levels.reset();
  lock(*fake.recording->issues).value()->system_audio = SystemAudioIssue::None;
  run.pass();
  ASSERT_TRUE(eventually([&] { return !state_of(*run.runtime).meeting_system_audio.has_value(); }));
  state = state_of(*run.runtime);
  EXPECT_EQ(state.audio_level, 0.0F);
  EXPECT_FALSE(state.meeting_levels.has_value());
}

TEST(RecordingMonitor, LeavesTheStateAloneForAnotherMeeting) {
  MonitorRun run;
  FakeRecording fake("meeting-1");
  fake.recording->live_level->store(0.5F);
  show_recording(*run.runtime, fake);
  lock(run.runtime->app_state).value()->active_meeting_id = "meeting-2";
  const std::uint64_t revision = state_of(*run.runtime).revision;
  run.start();
  run.pass();
  run.pass();                                    // the second sleep means the first pass is over
  testing::wait_for_pending_waiter(run.manual);  // and this one, that the second is
  AppState state = state_of(*run.runtime);
  EXPECT_EQ(state.audio_level, 0.0F);
  EXPECT_EQ(state.revision, revision);
}

TEST(RecordingMonitor, StopsARecordingWhoseCaptureFailed) {
  MonitorRun run;
  testing::RunningRecording recording;
  testing::start_running_recording(*run.runtime, recording, "microphone", testing::SourceAnswer::Refused);
  *lock(*recording.handle->capture_fault).value() = "The microphone stopped delivering audio.";
  run.start();
  run.pass();
  // The stop finishes the meeting, which recorded nothing and ends with the capture's fault, and
  // says why on the message line.
  ASSERT_TRUE(eventually([&] { return state_of(*run.runtime).error.has_value(); }))
      << "the stop's failure as the application message";
  EXPECT_EQ(*lock(run.runtime->meeting_recording).value(), nullptr);
  AppState state = state_of(*run.runtime);
  EXPECT_FALSE(state.meeting_recording);
  EXPECT_FALSE(state.active_meeting_id.has_value());
  const MeetingRecord stored = load_meeting_record(run.runtime->meetings, recording.meeting_id).value();
  EXPECT_EQ(stored.detail.status, "failed");
  EXPECT_EQ(stored.detail.error, state.error);
  EXPECT_EQ(state.error, "The microphone stopped delivering audio.");
}

}  // namespace
}  // namespace murmlet
