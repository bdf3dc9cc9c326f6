#pragma once
// Starting the recorder of a meeting: the checks of the three track paths, the track files, the
// `meeting-recording` thread and the wait until it is ready. What comes back is the handle the
// Runtime's recorder slot keeps while the meeting records.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "meetings/meeting_record.h"
#include "recording/active_recording.h"
#include "recording/recorder.h"

namespace murmlet {

inline constexpr std::string_view kUntitledMeetingTitle = "Untitled meeting";
inline constexpr Duration kRecorderReadinessWait = std::chrono::seconds(20);
inline constexpr std::string_view kRecorderNotReadyText =
    "Meeting capture did not become ready within 20 seconds. Any captured audio will be preserved.";

// The recorder thread and its single answer, kept in the handle until the stop takes them.
struct RecorderRun {
  std::optional<Receiver<RecorderResult>> results;
  std::thread thread;
  // A handle dropped without a stop (a broken lock after the start) still has its thread ending
  // on the raised stop flag and finishing its files: nobody is left to join it, so it is let go.
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // Set when the recorder thread ended through a failure that escaped the recorder (a panic):
  // its answer may be missing, and the audio written until then is all there is.
  std::shared_ptr<std::atomic<bool>> ended_by_failure = std::make_shared<std::atomic<bool>>(false);
  RecorderRun() = default;
  RecorderRun(RecorderRun&&) = delete;
  ~RecorderRun();
};

// What the recorder reaches outside the process; tests put scripted sources and a manual clock
// in their place.
struct RecorderStartSeams {
  Clock clock = system_clock();
  SourceOpenerCall opener = capture_source_opener();
  OpenerThreadStart start_opener_thread = named_opener_threads();
  std::function<PermissionState()> permission_status = system_audio_permission_status;
  CaptureTraceSink trace;
  // Starts the `meeting-recording` thread (2 MiB of stack) running `body`.
  std::function<Result<std::thread>(std::move_only_function<void()>)> start_thread;
};

// The recorder mode of a source word: "both", "system" or "microphone".
Result<RecorderMode> recorder_mode_for_source(std::string_view source);

// Refuses paths that are not pairwise different or that already exist (following links), creates
// the three track files (those made before a later failure are closed and stay), starts the
// recorder thread with a busy token of its own and waits up to 20 seconds on the seams' clock for
// it to be ready. The handle has no meeting id yet.
Result<std::shared_ptr<ActiveRecording>> start_recorder(const MeetingAudioPaths& paths, std::string_view source,
                                                        std::optional<std::string> microphone_device,
                                                        RecorderStartSeams seams = {});

// Writes the `recording` record of a new meeting. A running automatic-title job is interrupted
// first, so that it gives up the local model for the meeting's own work. A blank title becomes
// "Untitled meeting" (not edited by the person); any other title is passed on as given and
// counts as the person's own.
Result<MeetingDetail> create_recording_record(const MeetingLibraryContext& meetings, std::string_view title,
                                              std::string_view source);

// A recording of both sources reduced to the microphone: the system source's notice says so for
// as long as the recording runs.
void mark_system_audio_unavailable(PoisonableMutex<RecordingIssueState>& status);

}  // namespace murmlet
