#include "recording/recorder_start.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/panic.h"
#include "base/text_utf8.h"
#include "base/threads.h"
#include "meetings/meeting_ai.h"
#include "recording/recording_source.h"
#include "resources/resource_state.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Whether anything answers at `path` once links are followed; a failed look counts as nothing,
// and the exclusive creation of the track file still refuses what the look missed.
bool recording_path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

// Closes the track files made so far, finalising their headers: they stay on disk as valid files.
void close_created_tracks(std::array<std::optional<TrackWriter>, 3>& tracks) {
  for (auto& track : tracks) {
    if (track) close_track_writer(*track);
  }
}

Result<std::thread> start_recorder_thread(const RecorderStartSeams& seams, std::move_only_function<void()> body) {
  if (seams.start_thread) return seams.start_thread(std::move(body));
  return spawn_sized_named_thread(std::string(kRecorderThreadName), std::move(body), kRecorderThreadStackBytes);
}

}  // namespace

RecorderRun::~RecorderRun() {
  if (!thread.joinable()) return;
  if (stop_flag) stop_flag->store(true);
  thread.detach();
}

Result<RecorderMode> recorder_mode_for_source(std::string_view source) {
  if (source == "both") return RecorderMode::Both;
  if (source == "system") return RecorderMode::System;
  if (source == "microphone") return RecorderMode::Microphone;
  return fail("Choose microphone, system, or both for the meeting source.");
}

Result<std::shared_ptr<ActiveRecording>> start_recorder(const MeetingAudioPaths& paths, std::string_view source,
                                                        std::optional<std::string> microphone_device,
                                                        RecorderStartSeams seams) {
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::Meeting));
  const RecorderMode mode = MURMLET_TRY(recorder_mode_for_source(source));
  const std::array<const fs::path*, 3> ordered = {&paths.mixed, &paths.microphone, &paths.system};
  if (paths.mixed == paths.microphone || paths.mixed == paths.system || paths.microphone == paths.system) {
    return fail("Meeting mix and source recordings need three different paths.");
  }
  for (const fs::path* path : ordered) {
    if (recording_path_exists(*path)) {
      return fail("Refusing to overwrite an existing meeting recording: " + path->string());
    }
  }
  std::array<std::optional<TrackWriter>, 3> tracks;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto created = create_track_file(*ordered[i]);
    if (!created) {
      close_created_tracks(tracks);
      return std::unexpected(created.error());
    }
    tracks[i].emplace(std::move(*created));
  }

  auto handle = std::make_shared<ActiveRecording>();
  auto [ready_sender, readiness] = make_bounded_channel<Result<void>>(1);
  auto [result_sender, results] = make_bounded_channel<RecorderResult>(1);
  RecorderInputs inputs;
  inputs.mixer.mixed = std::move(*tracks[0]);
  inputs.mixer.microphone = std::move(*tracks[1]);
  inputs.mixer.system = std::move(*tracks[2]);
  inputs.mixer.mode = mode;
  inputs.mixer.mixed_level = handle->live_level;
  inputs.mixer.source_levels = std::make_shared<SourceLevels>();
  if (mode == RecorderMode::Both) handle->source_levels = inputs.mixer.source_levels;
  inputs.microphone_device = std::move(microphone_device);
  inputs.busy.emplace(std::move(busy));
  inputs.stop = handle->stop_flag;
  inputs.fault = handle->capture_fault;
  inputs.status = handle->issues;
  inputs.readiness.emplace(std::move(ready_sender));
  inputs.result.emplace(std::move(result_sender));
  inputs.clock = seams.clock;
  inputs.opener = seams.opener;
  inputs.start_opener_thread = seams.start_opener_thread;
  inputs.permission_status = seams.permission_status;
  inputs.trace = seams.trace;

  auto run = std::make_shared<RecorderRun>();
  run->stop_flag = handle->stop_flag;
  run->results.emplace(std::move(results));
  auto started = start_recorder_thread(seams, [inputs = std::move(inputs), failed = run->ended_by_failure]() mutable {
    // The thread's boundary: a failure that escapes the recorder ends this thread only. Its
    // answer goes with the inputs, which closes the result channel, and the stop reports it.
    try {
      run_recorder(std::move(inputs));
    } catch (...) {
      report_escaped_exception(std::current_exception());
      failed->store(true);
    }
  });
  if (!started) return fail("Cannot start meeting recorder: " + started.error().message);
  run->thread = std::move(*started);
  handle->run = run;

  auto answer = readiness.recv_until(seams.clock, now(seams.clock) + kRecorderReadinessWait);
  if (answer && *answer) return handle;
  handle->stop_flag->store(true);
  if (answer) {
    // The recorder refused to start and is ending now: wait for it so its files are closed.
    join_unless_current(run->thread);
    return std::unexpected(answer->error());
  }
  // The recorder may still be opening a device: it ends on the raised flag by itself and keeps
  // what it captured.
  if (run->thread.joinable()) run->thread.detach();
  return fail(std::string(kRecorderNotReadyText));
}

Result<MeetingDetail> create_recording_record(const MeetingLibraryContext& meetings, std::string_view title,
                                              std::string_view source) {
  if (meetings.titles) interrupt_automatic_titles(*meetings.titles);
  if (source != "both" && source != "system" && source != "microphone") {
    return fail("Choose microphone, system audio, or both.");
  }
  const bool blank = trim_unicode_white_space(title).empty();
  return create_meeting_record(meetings, blank ? kUntitledMeetingTitle : title, source, meeting_status::kRecording,
                               std::nullopt, !blank);
}

void mark_system_audio_unavailable(PoisonableMutex<RecordingIssueState>& status) {
  auto held = lock(status);
  if (!held) return;
  RecordingIssueState& state = **held;
  state.notices[1] = RecordingNotice{.text = std::string(kSystemAudioNotRecordedText), .expires_at = std::nullopt};
  state.system_audio = SystemAudioIssue::Unsupported;
}

}  // namespace murmlet
