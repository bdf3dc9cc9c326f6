#pragma once
// Supervision of one capture source of a running recording, on the recorder thread: the source's
// events are checked, time-stamped and placed on its 16 kHz timeline; gaps, overflows, bad
// buffers and disconnections become outages of the source, which close with its next usable
// audio and go to the issue log; the status texts the application shows while recording say
// what is wrong now.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "meetings/recording_issue.h"
#include "recording/active_recording.h"
#include "recording/capture_sources.h"
#include "recording/issue_log.h"
#include "recording/timeline.h"

namespace murmlet {

// The most events one pump takes from one source, so that a flooding source cannot hold the
// recorder loop.
inline constexpr int kPumpEventLimit = 512;
// How long the reconnection texts stay.
inline constexpr Duration kExpiringStatusLifetime = std::chrono::seconds(5);

inline constexpr std::string_view kSystemAudioOffStatus = "System audio is off. Allow it in the desktop's settings.";

// An attached capture source as the recorder uses it: the real sources of capture_sources.h or a
// test's scripted one. Dropping it releases the source.
struct CaptureHandle {
  // The next event, given the time since the recording started, or nothing now; never blocks.
  std::function<std::optional<SourceEvent>(double now)> next_event;
  std::function<void()> request_stop;
};

// Wraps a real capture source.
CaptureHandle capture_handle_for(MeetingCaptureSource source);

// An opener in flight: its one answer, and the stop flag that cancels it (and, once it has
// delivered, stops the capture it opened).
struct SourceOpener {
  Receiver<Result<CaptureHandle>> answer;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  bool delivered = false;
};

// Raises the opener's stop flag unless its capture was delivered (the capture keeps that flag),
// and lets go of its channel.
void close_source_opener(std::optional<SourceOpener>& opener);

struct SourceSlot {
  std::uint8_t source = kMicrophoneSource;
  bool wanted = false;
  std::optional<RecordingIssue> outage;  // open, without an end
  std::optional<SourceOpener> opener;
  std::optional<CaptureHandle> capture;
  // Attempt times are kept exact, in the clock's units, so that a delay added to the time of a
  // failure lands on the loop's tick rather than a rounding error after it.
  Duration next_attempt{};
  double last_audio_end = 0.0;
  double last_gap_end = 0.0;
  std::optional<Duration> first_attempt;  // since audio last flowed
  std::uint32_t attempts = 0;             // failed, since audio last flowed; saturating
  bool fallback = false;                  // the microphone now opens the current default input
  bool resync = false;                    // a reported gap: the next chunk starts a new segment
  bool received = false;                  // delivered at least one chunk
  bool reconnecting = false;              // a failure happened; the next chunk reports the reconnection
  bool permission_off = false;            // the system source is refused for missing permission
};

using CaptureFault = PoisonableMutex<std::optional<std::string>>;
// A capture trace line: the event and its value.
using CaptureTraceSink = std::function<void(std::string_view event, std::uint64_t value)>;

// What the pump works on besides the slot. All of it belongs to the recorder thread except the
// status and the fault slot, which the device monitor also reads.
struct SupervisorContext {
  TimelineMixer& mixer;
  PoisonableMutex<RecordingIssueState>& status;
  IssueLog& log;
  CaptureFault& fault;
  Clock clock;
  CaptureTraceSink trace;
};

// Seconds on the recording clock as a duration, to the nearest unit.
inline Duration duration_from_seconds(double seconds) {
  return std::chrono::round<Duration>(std::chrono::duration<double>(seconds));
}

void set_source_status(PoisonableMutex<RecordingIssueState>& status, const Clock& clock, std::uint8_t source,
                       std::string text, bool expiring);

// Stores the state of the system source; the microphone has none.
void set_system_audio_state(PoisonableMutex<RecordingIssueState>& status, std::uint8_t source, SystemAudioIssue state);

// Opens an outage of `kind` at `start` unless the slot already has one open.
void open_source_outage(SourceSlot& slot, IssueKind kind, double start, SupervisorContext& context);

// Takes up to kPumpEventLimit events of the slot's capture (none when nothing is attached),
// until it has none ready or is released. `now` is seconds since the recording started.
void pump_source_events(SourceSlot& slot, double now, bool drain, SupervisorContext& context);

}  // namespace murmlet
