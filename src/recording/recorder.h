#pragma once
// The recorder thread (`meeting-recording`): it owns a running recording from the moment the
// start hands it the three track files until it answers the stop. Every 5 ms it takes what the
// capture sources delivered, reopens a source that failed (backing off, and falling back from a
// configured microphone to the default one), mixes the tracks 0.75 s behind real time and
// rewrites their headers once a second. Stopped, it drains the sources for up to 5 seconds,
// finishes the tracks, files the outages still open and sends one RecorderResult.
//
//   auto [ready, readiness] = make_bounded_channel<Result<void>>(1);
//   auto [done, results] = make_bounded_channel<RecorderResult>(1);
//   RecorderInputs inputs{.mixer = std::move(mixer), ..., .readiness = ready, .result = done};
//   spawn_sized_named_thread("meeting-recording", [inputs = std::move(inputs)]() mutable {
//     run_recorder(std::move(inputs));
//   }, kRecorderThreadStackBytes);

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/permission_state.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "meetings/recording_issue.h"
#include "recording/capture_sources.h"
#include "recording/supervisor.h"
#include "recording/timeline.h"
#include "resources/resource_state.h"

namespace murmlet {

inline constexpr std::string_view kRecorderThreadName = "meeting-recording";
inline constexpr std::string_view kSourceOpenerThreadName = "meeting-source-open";
// The stack the recorder and its openers need at the least: the capture libraries run deep.
inline constexpr std::size_t kRecorderThreadStackBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kNoAudioReceivedText =
    "No audio was received. Check the meeting sources and try again.";

struct RecordedAudio {
  std::vector<RecordingIssue> issues;  // sorted by start
  double duration = 0.0;               // seconds of the mixed track
};

using RecorderResult = Result<RecordedAudio>;

// One open attempt, run on its own opener thread: answer once on `answer`.
struct SourceOpenRequest {
  Sender<Result<CaptureHandle>> answer;
  CaptureSourceKind kind = CaptureSourceKind::Microphone;
  std::optional<std::string> device;  // the microphone; absent: the current default input
  Instant start;                      // the recorder's start instant
  std::shared_ptr<std::atomic<bool>> stop_flag;
};

using SourceOpenerCall = std::function<void(SourceOpenRequest)>;
// Starts an opener body on a thread; fails when no thread can be had.
using OpenerThreadStart = std::function<Result<std::thread>(std::move_only_function<void()>)>;

// open_meeting_capture_source in `environment`.
SourceOpenerCall capture_source_opener(CaptureSourceEnvironment environment = {});
// A `meeting-source-open` thread with kRecorderThreadStackBytes of stack.
OpenerThreadStart named_opener_threads();

struct RecorderInputs {
  TimelineMixer mixer;  // the three track writers, the mode and the level cells
  std::optional<std::string> microphone_device;
  std::optional<BusyToken> busy;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureFault> fault = std::make_shared<CaptureFault>();
  std::shared_ptr<PoisonableMutex<RecordingIssueState>> status =
      std::make_shared<PoisonableMutex<RecordingIssueState>>();
  std::optional<Sender<Result<void>>> readiness;
  std::optional<Sender<RecorderResult>> result;
  Clock clock = system_clock();
  SourceOpenerCall opener = capture_source_opener();
  OpenerThreadStart start_opener_thread = named_opener_threads();
  std::function<PermissionState()> permission_status = system_audio_permission_status;
  // Empty: log_capture_trace with the recorder's start instant.
  CaptureTraceSink trace;
};

// The thread body. Answers readiness once, then the result once.
void run_recorder(RecorderInputs inputs);

}  // namespace murmlet
