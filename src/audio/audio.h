#pragma once
// Microphone capture: the messages a capture sends, the handle its starter holds, and the state
// that the starter, the capture's owner thread, the audio callback, the cue player and the
// dictation session share.
//
// A capture runs on threads of its own (microphone_capture.h); its starter never touches the
// stream. Every time of a capture is measured from its start instant, which the starter reads
// from the monotonic clock just before it starts the capture. Stop times, outcomes and error
// codes are written by compare-and-swap from 0, so the first writer wins.
#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"

namespace murmlet {

// A time on a capture's timeline: how long after the capture's start instant. Never negative.
struct CaptureTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  auto operator<=>(const CaptureTime&) const = default;
};

inline constexpr CaptureTime kMaxCaptureTime{~std::uint64_t{0}, 999'999'999};

// A non-negative duration as a capture time; a negative one counts as 0.
CaptureTime capture_time_from(Duration duration);
CaptureTime capture_time_from_ns(std::uint64_t nanoseconds);
// Whole nanoseconds, saturating at the largest 64-bit value.
std::uint64_t capture_time_ns(CaptureTime time);
// Saturates at kMaxCaptureTime.
CaptureTime add_capture_times(CaptureTime a, CaptureTime b);
// a − b, or nothing when b is later than a.
std::optional<CaptureTime> subtract_capture_times(CaptureTime a, CaptureTime b);

// Elapsed time from `start` to now on `clock`; 0 when `start` lies ahead.
CaptureTime capture_elapsed(const Clock& clock, Instant start);

// The one text of a capture that ended on an error.
inline constexpr std::string_view kCaptureFailureText =
    "Microphone capture failed or its audio queue overflowed; this recording is incomplete.";

// A piece of captured audio, in capture order.
struct CaptureChunk {
  std::vector<float> samples;  // mono, -1 … 1, never empty
  CaptureTime start;           // when the first sample was captured
  // Frames captured and measured but dropped because the channel was full, since the previous
  // delivered chunk (only meeting captures drop).
  std::uint64_t missed_frames = 0;
  std::uint32_t sample_rate = 0;
  float level = 0.0f;      // root mean square of the samples
  bool after_gap = false;  // missed_frames != 0
};

// The capture stopped because of an error; the text is kCaptureFailureText.
struct CaptureFailure {
  std::string text;
};

// No further event follows.
struct CaptureEnd {};

// On the channel: any number of chunks, then at most one failure, then the end. Only a capture
// that reported itself ready sends the failure and the end.
using CaptureEvent = std::variant<CaptureChunk, CaptureFailure, CaptureEnd>;

// Where a cue tone lies in a capture's frames, and how far the dictation has read them.
struct CueWindow {
  bool cue_marked = false;  // only one cue is placed per capture
  std::uint64_t cue_start_frame = 0;
  std::uint64_t cue_end_frame = 0;  // the frame after the cue's last one
  // The most recent chunk handed to the meter: its start, the frames measured before it, its rate.
  std::optional<CaptureTime> anchor_start;
  std::uint64_t anchor_frames = 0;
  std::uint32_t anchor_rate = 0;
  std::uint64_t consumed_frames = 0;    // read by the dictation so far; no cue is placed before it
  std::uint64_t suppressed_frames = 0;  // silenced by the dictation because they lay in the cue
};

// How post-roll ended.
enum class CaptureOutcome : std::uint32_t {
  NotStopped = 0,
  Quiet = 1,         // post-roll ended on silence
  Maximum = 2,       // post-roll reached its 600 ms limit
  WallTimeout = 3,   // the owner gave up waiting 600 ms after the stop request
  Cancelled = 4,     // the abort flag was raised
  CaptureError = 5,  // the error code was set
};

// "not_stopped", "quiet", "maximum", "wall_timeout", "cancelled", "capture_error"; any code above
// 5 reads "not_stopped".
std::string_view post_roll_reason(std::uint32_t outcome_code);

// Values of the error code cell; 0 is none.
enum class CaptureErrorCode : std::uint32_t {
  StreamError = 1,   // the audio system reported a stream error (device gone, backend failure)
  ChannelFull = 2,   // a chunk found the channel full in a capture that is not a meeting's
  ReceiverGone = 3,  // the receiver was gone when a chunk was sent
};

// State shared by a capture's threads and its holders; lives as long as its last holder.
struct CaptureShared {
  // Stop now: the callback delivers nothing more and the owner ends with the cancelled outcome.
  // A cell of its own, so that a dictation's backlog can hold it without the rest.
  std::shared_ptr<std::atomic<bool>> abort_flag = std::make_shared<std::atomic<bool>>(false);
  // Nanoseconds from the start instant to the first stop request, plus one (saturating); 0: no
  // stop yet.
  std::atomic<std::uint64_t> stop_time = 0;
  std::atomic<std::uint64_t> post_roll_frames = 0;   // frames measured after the stop position
  std::atomic<std::uint64_t> post_roll_wait_ms = 0;  // from the stop request to the end of the wait
  PoisonableMutex<CueWindow> cue;
  std::atomic<std::uint32_t> sample_rate = 0;
  std::atomic<std::uint32_t> outcome = 0;  // a CaptureOutcome
  // Once true, no audio is measured or delivered any more.
  std::atomic<bool> stopped = false;
};

// Only a meeting capture takes a busy slot and turns a full channel into a gap rather than an
// error.
enum class CaptureMode { Standard, Meeting };

// Frames dropped at the end of a meeting capture that no later chunk reported.
struct TrailingGap {
  CaptureTime start;
  CaptureTime end;
  std::uint64_t missed_frames = 0;
  std::uint32_t sample_rate = 0;
};

using TrailingGapCell = PoisonableMutex<std::optional<TrailingGap>>;

// The level cell holds the bit pattern of a 32-bit float.
float read_capture_level(const std::atomic<std::uint32_t>& level);
void store_capture_level(std::atomic<std::uint32_t>& level, float value);

// Handle of a running microphone capture. Move-only; releasing it (destruction or
// stop_capture_session) stops the capture at once.
struct MicrophoneCapture {
  std::optional<Receiver<CaptureEvent>> receiver;  // present until taken
  Instant start;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<std::atomic<std::uint32_t>> level;
  std::shared_ptr<TrailingGapCell> trailing_gap;
  std::shared_ptr<std::atomic<std::uint32_t>> error;  // a CaptureErrorCode, 0 for none
  std::thread owner;                                  // a holder may join it to wait for the capture's end
  Clock clock = system_clock();                       // the clock the capture's times are read on

  MicrophoneCapture() = default;
  MicrophoneCapture(MicrophoneCapture&&) noexcept = default;
  MicrophoneCapture& operator=(MicrophoneCapture&& other) noexcept;
  MicrophoneCapture(const MicrophoneCapture&) = delete;
  MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;
  ~MicrophoneCapture();
};

// What a starter keeps of its capture in order to stop it.
struct CaptureControl {
  std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>();
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<Instant> start;
};

// Read after a capture has ended; the names are those of the dictation's completion diagnostics.
struct CaptureStopSummary {
  std::optional<std::uint64_t> cue_start_frame;
  std::optional<std::uint64_t> cue_end_frame;
  std::string post_roll_reason;
  std::uint64_t post_roll_frames = 0;
  double post_roll_ms = 0.0;
  std::uint64_t post_roll_wait_ms = 0;
  std::uint64_t cue_suppressed_frames = 0;
  std::uint32_t sample_rate = 0;
};

// Moves the receiver out of the handle; "Audio receiver was already taken." the second time.
Result<Receiver<CaptureEvent>> take_audio_receiver(MicrophoneCapture& capture);

// Asks for an orderly stop: records the stop time once when the control carries a start instant
// (an earlier stop time stays), then raises the stop flag. Post-roll follows.
void mark_capture_stopped(const CaptureControl& control, const Clock& clock = system_clock());

// Stores `elapsed` nanoseconds + 1 into stop_time unless a stop time is already there; returns
// the stop time that stands.
std::uint64_t record_capture_stop_time(CaptureShared& shared, Duration elapsed);
std::uint64_t record_capture_stop_time_ns(CaptureShared& shared, std::uint64_t elapsed_ns);

// The release of a handle: raises the abort flag, records the stop time, raises the stop flag,
// drops the receiver if still held and lets the owner thread finish on its own. Idempotent.
void stop_capture_session(MicrophoneCapture& capture);

// Reads the atomic fields, then the cue record (a poisoned record is read all the same).
CaptureStopSummary describe_microphone_stop_outcome(CaptureShared& shared);

// One capture trace line in the recognition diagnostics log: the event, no model, this process,
// `session` (the capture number, or 0), the milliseconds since `start`, and `value`.
void log_capture_trace(std::string_view event, std::uint64_t session, Instant start, std::uint64_t value,
                       const Clock& clock = system_clock());

// frames / rate as a time; rate is never 0 here.
CaptureTime frames_to_duration(std::uint64_t frames, std::uint32_t rate);

struct FrameAnchor {
  CaptureTime start;
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
};

// The frame at `time`, counted from an anchor that places frame `anchor.frames` at
// `anchor.start`; saturates at the largest value and floors at 0.
std::uint64_t frame_at_time(const FrameAnchor& anchor, CaptureTime time);

}  // namespace murmlet
