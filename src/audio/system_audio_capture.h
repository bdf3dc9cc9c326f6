#pragma once
// System-audio capture: the thread "murmlet-loopback" that records what the machine plays for
// one meeting. It opens the tap (platform/system_audio_tap.h), checks its format, registers the
// I/O procedure and starts the device; then it turns every buffer into a mono chunk stamped on
// the meeting's timeline, forwards the chunks over a bounded channel, watches for a device that
// stops delivering and for a withdrawn permission, and tears everything down again.
//
// Dropped audio never fails a capture: it becomes a queue-overflow or invalid-buffer issue, or
// a discontinuity flag on the next chunk. A failure while running reaches the consumer through
// the FaultSlot and the end of the event channel.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "audio/permission_state.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "platform/system_audio_tap.h"

namespace murmlet {

inline constexpr std::string_view kSystemAudioThreadName = "murmlet-loopback";
inline constexpr std::size_t kTapPacketCapacity = 512;
inline constexpr std::size_t kSystemAudioEventCapacity = 512;
inline constexpr std::size_t kPacketsPerTurn = 256;
inline constexpr std::string_view kSystemAudioDeviceName = "Murmlet meeting audio";

inline constexpr std::string_view kSystemAudioCancelledText = "System audio startup was cancelled.";
inline constexpr std::string_view kSystemAudioUnsupportedText =
    "Recording system audio is not supported on this computer.";
inline constexpr std::string_view kSystemAudioPermissionOffText =
    "System audio permission is off. Allow Murmlet to record system audio in the desktop's settings.";
inline constexpr std::string_view kSystemAudioStalledText = "System audio stopped delivering audio.";

enum class CaptureIssueKind : std::uint64_t { QueueOverflow = 1, InvalidBuffer = 2 };

// An aggregated run of one kind of trouble. Nanoseconds of all bits set in first_start mark an
// empty issue.
struct CaptureIssue {
  CaptureTime first_start{0, std::numeric_limits<std::uint32_t>::max()};
  CaptureTime last_end;
  CaptureTime total;
  std::uint64_t count = 0;
  std::uint64_t kind = 0;

  bool empty() const { return first_start.nanoseconds == std::numeric_limits<std::uint32_t>::max(); }
  bool operator==(const CaptureIssue&) const = default;
};

// The issues the thread has not yet delivered inside a chunk, in nanoseconds; count 0 is empty.
struct IssueSlot {
  std::atomic<std::uint64_t> first_start_ns = 0;
  std::atomic<std::uint64_t> last_end_ns = 0;
  std::atomic<std::uint64_t> total_ns = 0;
  std::atomic<std::uint64_t> count = 0;
};

struct IssueStats {
  IssueSlot queue_overflow;
  IssueSlot invalid_buffer;
};

enum class FaultKind : std::uint64_t { Failed = 1, Stalled = 4, PermissionRevoked = 5 };

inline constexpr std::uint64_t kNoFault = std::numeric_limits<std::uint64_t>::max();

// The first fault of a capture: its time from the capture start (kNoFault until then) and kind.
struct FaultSlot {
  std::atomic<std::uint64_t> time_ns = kNoFault;
  std::atomic<std::uint64_t> kind = 0;
};

// Records a fault at `time` unless one is recorded already; the kind is stored before the time.
void record_capture_fault(FaultSlot& slot, FaultKind kind, CaptureTime time);
// The time of the first fault, if any.
std::optional<CaptureTime> capture_fault_time(const FaultSlot& slot);

// Host time to the meeting's timeline: the anchor host time corresponds to the anchor offset.
struct TapClock {
  std::uint64_t anchor_host_time = 0;
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 1;
  CaptureTime anchor_offset;
};

CaptureTime host_time_to_offset(const TapClock& clock, std::uint64_t host_time);

// From the I/O procedure to the capture thread.
struct TapPacket {
  std::vector<float> samples;
  CaptureTime start;
  bool discontinuity = false;
};

// A chunk of system audio as the source passes it on.
struct SystemAudioAudio {
  std::vector<float> samples;
  CaptureTime start;
  std::uint64_t missed_frames = 0;  // always 0 from this source
  std::uint32_t sample_rate = 0;
  bool discontinuity = false;
};

// From the thread to the source: the chunk and the issues that preceded it.
struct SystemAudioChunk {
  SystemAudioAudio chunk;
  CaptureIssue queue_overflow;
  CaptureIssue invalid_buffer;
};

void merge_capture_issue(CaptureIssue& issue, CaptureIssueKind kind, CaptureTime start, CaptureTime length);
void publish_capture_issue(IssueSlot& slot, const CaptureIssue& issue);
// The issue a slot holds; empty for count 0.
CaptureIssue read_capture_issue(const IssueSlot& slot, CaptureIssueKind kind);

// The thread's side of the event channel, with the issues not yet delivered.
struct TapForwarder {
  Sender<SystemAudioChunk> events;
  CaptureIssue pending_overflow;
  CaptureIssue pending_invalid;
  std::shared_ptr<IssueStats> stats;
};

// Turns a packet into a chunk and queues it without blocking; what cannot be queued becomes an
// issue.
void forward_tap_packet(TapForwarder& forwarder, std::uint32_t rate, TapPacket packet);

// A status code as four characters in single quotes when all four bytes are printable, else
// the signed number: '!dev', -50.
std::string format_core_audio_status(std::int32_t status);

// The state the I/O procedure keeps, one per capture.
struct TapIoContext {
  std::optional<Sender<TapPacket>> packets;
  TapClock clock;
  double rate = 0.0;
  std::function<std::uint64_t()> host_time;
  std::atomic<std::uint64_t> last_callback_host_time = 0;
  double expected_next_sample_time = std::nan("");  // touched by the audio thread only
  std::atomic<bool> overflow_pending = false;
};

// The I/O procedure: mixes the buffer list to mono, stamps it and queues it without blocking.
void system_audio_io_proc(TapIoContext* context, std::optional<std::span<const platform::TapBufferEntry>> input,
                          const platform::TapTimeStamp* time);

// The tap, the permission check and the clock a capture runs on; tests put fakes in.
struct SystemAudioEnvironment {
  platform::SystemAudioTapBackend tap;
  std::function<PermissionState()> preflight;
  Clock clock = system_clock();
};

// The system's: the loopback tap of the PulseAudio backend, the system's consent answer.
SystemAudioEnvironment system_audio_environment();

// True while a system-audio capture thread exists; at most one runs at a time.
std::atomic<bool>& system_audio_busy_flag();

struct StopSignal {};

struct SystemAudioCaptureInputs {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  Receiver<StopSignal> stop;
  Sender<Result<void>> start_result;
  Sender<SystemAudioChunk> events;
  std::shared_ptr<IssueStats> stats;
  std::shared_ptr<FaultSlot> fault;
  Instant capture_start;
  bool check_permission = true;
};

// The body of the capture thread. Sends exactly one start result while the opener waits:
// success once the device runs, or the failure text. Clears the busy flag at its end.
void run_system_audio_capture(SystemAudioCaptureInputs inputs, const SystemAudioEnvironment& environment);

}  // namespace murmlet
