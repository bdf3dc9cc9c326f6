#include "features/recording/recording_monitor.h"

#include <optional>
#include <string>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/recording/stop_recording.h"
#include "shell/async_runtime.h"
#include "windows/overlay_window.h"

namespace murmlet {

namespace {

struct MonitorCopy {
  std::string meeting_id;
  std::optional<std::string> fault;
  float live_level = 0.0F;
  std::optional<MeetingLevels> levels;
  std::vector<std::string> notices;
  SystemAudioIssue system_audio = SystemAudioIssue::None;
};

// The recording's values under the slot lock, the notices and the system-audio state each in
// their own hold of the recording's issue lock. None when nothing records or the slot is broken.
std::optional<MonitorCopy> copy_recording(Runtime& runtime, Instant at) {
  auto slot = lock(runtime.meeting_recording);
  if (!slot || !**slot) return std::nullopt;
  const ActiveRecording& recording = ***slot;
  MonitorCopy copy;
  copy.meeting_id = recording.meeting_id;
  if (recording.capture_fault) copy.fault = read_capture_fault_text(*recording.capture_fault);
  copy.live_level = recording.live_level ? recording.live_level->load(std::memory_order_relaxed) : 0.0F;
  if (recording.source_levels) {
    copy.levels = MeetingLevels{recording.source_levels->microphone.load(std::memory_order_relaxed),
                                recording.source_levels->system.load(std::memory_order_relaxed)};
  }
  if (recording.issues) {
    if (auto issues = lock(*recording.issues)) {
      for (const auto& notice : (*issues)->notices) {
        if (notice && (!notice->expires_at || *notice->expires_at > at)) copy.notices.push_back(notice->text);
      }
    }
    if (auto issues = lock(*recording.issues)) copy.system_audio = (*issues)->system_audio;
  }
  return copy;
}

enum class StateUpdate { Updated, NotShown, LockBroken };

StateUpdate show_recording_values(Runtime& runtime, MonitorCopy& copy) {
  auto state = lock_app_state(runtime.app_state);
  if (!state) return StateUpdate::LockBroken;
  AppState& s = **state;
  if (!s.meeting_recording || s.active_meeting_id != copy.meeting_id) return StateUpdate::NotShown;
  // Every level goes through the same bounds before it is stored: the front end refuses a
  // whole snapshot whose level lies outside 0 … 1.
  s.audio_level = displayable_level(copy.live_level);
  if (copy.levels) {
    s.meeting_levels =
        MeetingLevels{displayable_level(copy.levels->microphone), displayable_level(copy.levels->system)};
  } else {
    s.meeting_levels.reset();
  }
  s.meeting_source_status = std::move(copy.notices);
  s.meeting_system_audio = system_audio_issue_word(copy.system_audio);
  return StateUpdate::Updated;
}

}  // namespace

asio::awaitable<void> run_recording_monitor(shell::App app, std::weak_ptr<Runtime> weak_runtime, Clock clock) {
  // None seen yet: the first pass that sees a recording always refreshes the overlay.
  std::optional<SystemAudioIssue> last_seen;
  for (;;) {
    co_await shell::sleep_for(app, clock, kRecordingMonitorPeriod);
    std::shared_ptr<Runtime> runtime = weak_runtime.lock();
    if (!runtime) co_return;
    std::optional<MonitorCopy> copy = copy_recording(*runtime, now(clock));
    if (!copy) {
      last_seen.reset();
      continue;
    }
    if (copy->fault) {
      auto stop = [app, runtime, clock] {
        return stop_meeting_recording(runtime, app, AutomaticTranscription::Off, clock);
      };
      auto stopped = co_await shell::run_blocking(app, std::move(stop));
      if (stopped && !*stopped) {
        set_app_message_and_publish(snapshot_sources(*runtime), shell::event_sink(app), stopped->error().message);
      }
      continue;
    }
    const SystemAudioIssue system_audio = copy->system_audio;
    if (show_recording_values(*runtime, *copy) == StateUpdate::NotShown) continue;
    if (last_seen != system_audio) {
      // As at the start of a recording: shown, keeping the focus, without taking it.
      (void)shell::spawn_blocking(app, [app, runtime] {
        (void)refresh_overlay_visibility(runtime, app,
                                         TabMenuRequest{.show = true, .keep_focus = true, .capture_focus = false});
      });
      last_seen = system_audio;
    }
    publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));
  }
}

}  // namespace murmlet
