#pragma once
// A meeting recording running in a Runtime as the start command leaves one: its `recording`
// record, the real recorder thread over the record's three track files, the handle in the
// recorder slot, its busy token in the token slot and the application state showing it. The
// capture sources are scripted tones in real time, or refusals; a source can be told to hang, or
// to fail, once the recorder asks it to stop.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "base/panic.h"
#include "meetings/meeting_record.h"
#include "recording/recorder_start.h"
#include "recording/scripted_capture.h"

namespace murmlet::testing {

enum class SourceAnswer {
  Refused,      // every open fails: the source never delivers
  LiveTone,     // a 440 Hz tone in real time
  HangsAtStop,  // a tone whose capture, once asked to stop, hangs until released
  FailsAtStop,  // a tone whose capture, once asked to stop, panics on the recorder thread
};

inline constexpr std::string_view kScriptedSourceFailure = "The scripted capture source failed.";

struct OpenedSources {
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptedSource>> tones;
  std::atomic<int> stops_seen = 0;  // captures that were asked to stop
  // Run on the recorder thread when a capture is first asked to stop; set before the start.
  std::function<void()> on_stop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag released_once;

  void release_hung_captures() {
    std::call_once(released_once, [this] { release.set_value(); });
  }
  std::uint64_t delivered_samples() {
    std::lock_guard hold(mutex);
    std::uint64_t samples = 0;
    for (const auto& tone : tones) {
      std::lock_guard source_hold(tone->mutex);
      if (tone->live) samples += tone->live->delivered;
    }
    return samples;
  }
};

inline CaptureHandle answer_capture(const std::shared_ptr<OpenedSources>& opened, SourceAnswer answer, double at) {
  auto tone = make_scripted_source({});
  tone->live = LiveTone{.next_start = at};
  {
    std::lock_guard hold(opened->mutex);
    opened->tones.push_back(tone);
  }
  CaptureHandle inner = scripted_capture(tone);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  return CaptureHandle{[inner, stopping, opened, answer](double now) -> std::optional<SourceEvent> {
                         if (stopping->load()) {
                           if (answer == SourceAnswer::FailsAtStop) panic(std::string(kScriptedSourceFailure));
                           if (answer == SourceAnswer::HangsAtStop) opened->released.wait();
                         }
                         return inner.next_event(now);
                       },
                       [inner, stopping, opened] {
                         if (!stopping->exchange(true)) {
                           if (opened->on_stop) opened->on_stop();
                           ++opened->stops_seen;
                         }
                         inner.request_stop();
                       }};
}

// Openers run inline on the recorder thread, each source answering as told.
inline RecorderStartSeams scripted_recorder_seams(const std::shared_ptr<OpenedSources>& opened, SourceAnswer microphone,
                                                  SourceAnswer system) {
  RecorderStartSeams seams;
  seams.opener = [opened, microphone, system](SourceOpenRequest request) {
    const SourceAnswer answer = request.kind == CaptureSourceKind::Microphone ? microphone : system;
    if (answer == SourceAnswer::Refused) {
      (void)request.answer.try_send(fail("No such device."));
      return;
    }
    const double at = std::chrono::duration<double>(now(system_clock()) - request.start).count();
    (void)request.answer.try_send(answer_capture(opened, answer, at));
  };
  seams.start_opener_thread = [](std::move_only_function<void()> body) -> Result<std::thread> {
    body();
    return std::thread();
  };
  seams.permission_status = [] { return PermissionState::Ready; };
  seams.trace = [](std::string_view, std::uint64_t) {};
  return seams;
}

struct RunningRecording {
  std::string meeting_id;
  MeetingAudioPaths paths;
  std::shared_ptr<ActiveRecording> handle;
  std::shared_ptr<OpenedSources> opened = std::make_shared<OpenedSources>();

  RunningRecording() = default;
  RunningRecording(const RunningRecording&) = delete;
  RunningRecording& operator=(const RunningRecording&) = delete;
  // A recorder that a test left running is stopped and joined here, before the data folder goes.
  ~RunningRecording() {
    opened->release_hung_captures();
    if (!handle || !handle->run) return;
    handle->stop_flag->store(true);
    if (handle->run->thread.joinable()) handle->run->thread.join();
  }
};

// The record, the recorder and the Runtime's slots and state, as a successful start leaves them,
// the recorder reaching outside the process through `seams`.
inline void start_running_recording(Runtime& runtime, RunningRecording& recording, std::string_view source,
                                    RecorderStartSeams seams) {
  auto created = create_recording_record(runtime.meetings, "Design review", source);
  ASSERT_TRUE(created) << created.error().message;
  recording.meeting_id = created->id;
  auto paths = meeting_audio_paths(runtime.store, created->id);
  ASSERT_TRUE(paths) << paths.error().message;
  recording.paths = *paths;
  auto started = start_recorder(*paths, source, std::nullopt, std::move(seams));
  ASSERT_TRUE(started) << started.error().message;
  recording.handle = *started;
  recording.handle->meeting_id = created->id;
  *lock(runtime.meeting_recording).value() = recording.handle;
  auto token = begin_busy_work(BusyKind::Meeting);
  ASSERT_TRUE(token) << token.error().message;
  lock(runtime.recording_token).value()->emplace(std::move(*token));
  auto state = lock(runtime.app_state).value();
  state->meeting_recording = true;
  state->active_meeting_id = created->id;
  state->audio_level = 0.5F;
  state->meeting_source_status = {"Microphone reconnected."};
  state->meeting_system_audio = "lost";
}

// The same with scripted sources, each answering as told.
inline void start_running_recording(Runtime& runtime, RunningRecording& recording, std::string_view source,
                                    SourceAnswer microphone, SourceAnswer system = SourceAnswer::Refused) {
  start_running_recording(runtime, recording, source, scripted_recorder_seams(recording.opened, microphone, system));
}

}  // namespace murmlet::testing
