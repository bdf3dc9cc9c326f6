#pragma once
// The capture sources of a meeting recording: the microphone, the system audio, or both. For
// each source the recorder runs open_meeting_capture_source on a thread of its own and waits for
// the reply; it then polls the source without blocking for SourceEvents, asks it to stop, and
// releases it. A source hides which kind of capture is behind it.
//
//   auto [reply, replies] = make_bounded_channel<Result<MeetingCaptureSource>>(1);
//   std::thread opener([request = MeetingSourceRequest{std::move(reply), device, start, stop, kind}]() mutable {
//     open_meeting_capture_source(std::move(request));
//   });
//   ... then, on the recorder's thread, next_source_event(source) until SourceEnd ...
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/audio.h"
#include "audio/microphone_capture.h"
#include "audio/system_audio.h"
#include "audio/system_audio_capture.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"

namespace murmlet {

// Audio of the source, in order.
struct SourceAudio {
  std::vector<float> samples;
  CaptureTime start;  // since the capture start
  std::uint64_t missed_frames = 0;
  std::uint32_t sample_rate = 0;
  bool gap = false;  // the chunk follows a discontinuity
};

struct SourceIssue {
  CaptureIssue issue;
};

// The capture failed; no details.
struct SourceFailed {};

// The first fault of a system-audio capture, at this time since the capture start.
struct SourceFault {
  CaptureTime time;
};

// The stream is over; every later poll answers this again.
struct SourceEnd {};

using SourceEvent = std::variant<SourceAudio, SourceIssue, SourceFailed, SourceFault, SourceEnd>;

// A microphone capture in meeting mode, with its receiver and one held-back event. Released in
// that order: the capture stops, then the receiver and a held-back event go.
struct MicrophoneSource {
  std::optional<SourceEvent> held;
  Receiver<CaptureEvent> receiver;
  MicrophoneCapture capture;
};

// A running system-audio capture. Move-only; releasing it stops the capture thread, which then
// finishes and tears down the tap on its own.
struct SystemAudioCapture {
  std::optional<Sender<StopSignal>> stop;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<FaultSlot> fault;
  std::shared_ptr<std::atomic<bool>> thread_finished;
  std::thread thread;
  std::optional<Receiver<SystemAudioChunk>> events;
  std::deque<SourceEvent> pending;
  bool ended = false;
  std::shared_ptr<IssueStats> stats;
  Instant capture_start;
  Clock clock = system_clock();

  SystemAudioCapture() = default;
  SystemAudioCapture(SystemAudioCapture&&) noexcept = default;
  SystemAudioCapture& operator=(SystemAudioCapture&&) = delete;
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  ~SystemAudioCapture();
};

// One source of either kind; releasing it stops its capture.
struct MeetingCaptureSource {
  std::variant<MicrophoneSource, SystemAudioCapture> source;
};

enum class CaptureSourceKind { Microphone, System };

// The audio systems and the clock the sources run on; tests put fakes in.
struct CaptureSourceEnvironment {
  CaptureEnvironment microphone;
  SystemAudioEnvironment system = system_audio_environment();
  std::function<PermissionState()> permission_status = system_audio_permission_status;
  Clock clock = system_clock();
};

struct MeetingSourceRequest {
  Sender<Result<MeetingCaptureSource>> reply;
  std::optional<std::string> device_id;  // the microphone; absent: the default input
  Instant capture_start;
  std::shared_ptr<std::atomic<bool>> stop_flag;  // the recorder's: cancels the opening, stops the source
  CaptureSourceKind kind = CaptureSourceKind::Microphone;
};

// Opens the source and sends exactly one result; when the recorder no longer waits for it, the
// source is released at once. May block for about 5 seconds.
void open_meeting_capture_source(MeetingSourceRequest request, const CaptureSourceEnvironment& environment = {});

// The next event, or nothing now; never blocks.
std::optional<SourceEvent> next_source_event(MeetingCaptureSource& source);

// Asks the capture to stop; the stream then ends with SourceEnd after any remaining audio.
void request_source_stop(MeetingCaptureSource& source);

}  // namespace murmlet
