/*
 * Does the arithmetic of a capture's timeline and carries out the stopping and release of a
 * capture. Nanosecond totals are held in 128 bits, and results too large for their type saturate.
 * An orderly stop records the stop time and raises the stop flag; releasing the handle raises the
 * abort flag first, then does the same and lets go of the receiver and the thread. Destruction and
 * move assignment of the handle both go through that release. Once a capture is over, its shared
 * cells are gathered into one summary.
 */
#include "audio/audio.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/saturating.h"
#include "platform/process.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {
namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

using u128 = unsigned __int128;

// The largest total stays below 2^94, which leaves frame_at_time room to multiply it by a 32-bit
// rate without wrapping.
u128 total_nanoseconds(CaptureTime time) {
  return static_cast<u128>(time.seconds) * kNanosecondsPerSecond + time.nanoseconds;
}

std::uint64_t saturate_to_u64(u128 value) { return value > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(value); }

}  // namespace

// 2,500,000,000 ns becomes 2 s and 500,000,000 ns; the remainder is below 10^9, so it fits the
// 32-bit field.
CaptureTime capture_time_from_ns(std::uint64_t nanoseconds) {
  return CaptureTime{nanoseconds / kNanosecondsPerSecond,
                     static_cast<std::uint32_t>(nanoseconds % kNanosecondsPerSecond)};
}

CaptureTime capture_time_from(Duration duration) {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  // The sign is tested before the cast, because a negative count would turn into a huge unsigned
  // one.
  return nanoseconds <= 0 ? CaptureTime{} : capture_time_from_ns(static_cast<std::uint64_t>(nanoseconds));
}

std::uint64_t capture_time_ns(CaptureTime time) { return saturate_to_u64(total_nanoseconds(time)); }

CaptureTime add_capture_times(CaptureTime a, CaptureTime b) {
  std::uint64_t nanoseconds = std::uint64_t{a.nanoseconds} + b.nanoseconds;
  // With both parts below 10^9 the carry is 0 or 1: 1.7 s + 0.6 s gives 1,300,000,000 ns, so carry
  // 1 and a result of 2.3 s.
  std::uint64_t carry = nanoseconds / kNanosecondsPerSecond;
  // The first test must stay first: it proves that a.seconds + b.seconds does not wrap before the
  // second test uses that sum.
  if (a.seconds > kMaxU64 - b.seconds || a.seconds + b.seconds > kMaxU64 - carry) return kMaxCaptureTime;
  return CaptureTime{a.seconds + b.seconds + carry, static_cast<std::uint32_t>(nanoseconds % kNanosecondsPerSecond)};
}

std::optional<CaptureTime> subtract_capture_times(CaptureTime a, CaptureTime b) {
  // The comparison looks at seconds, then nanoseconds, so it orders times correctly only while
  // nanoseconds stay below 10^9. It also keeps the unsigned difference below from wrapping.
  if (a < b) return std::nullopt;
  u128 difference = total_nanoseconds(a) - total_nanoseconds(b);
  return CaptureTime{static_cast<std::uint64_t>(difference / kNanosecondsPerSecond),
                     static_cast<std::uint32_t>(difference % kNanosecondsPerSecond)};
}

CaptureTime capture_elapsed(const Clock& clock, Instant start) { return capture_time_from(now(clock) - start); }

std::string_view post_roll_reason(std::uint32_t outcome_code) {
  switch (outcome_code) {
    case 1: return "quiet";
    case 2: return "maximum";
    case 3: return "wall_timeout";
    case 4: return "cancelled";
    case 5: return "capture_error";
    default: return "not_stopped";
  }
}

float read_capture_level(const std::atomic<std::uint32_t>& level) {
  return std::bit_cast<float>(level.load(std::memory_order_acquire));
}

void store_capture_level(std::atomic<std::uint32_t>& level, float value) {
  level.store(std::bit_cast<std::uint32_t>(value), std::memory_order_release);
}

MicrophoneCapture& MicrophoneCapture::operator=(MicrophoneCapture&& other) noexcept {
  if (this != &other) {
    // The capture held so far is released first; assigning to a std::thread that is still joinable
    // would end the program.
    stop_capture_session(*this);
    receiver = std::move(other.receiver);
    // A moved-from optional still counts as holding a value, so it is emptied to show that the
    // receiver is gone.
    other.receiver.reset();
    start = other.start;
    stop_flag = std::move(other.stop_flag);
    shared = std::move(other.shared);
    level = std::move(other.level);
    trailing_gap = std::move(other.trailing_gap);
    error = std::move(other.error);
    owner = std::move(other.owner);
    clock = std::move(other.clock);
  }
  return *this;
}

MicrophoneCapture::~MicrophoneCapture() { stop_capture_session(*this); }

Result<Receiver<CaptureEvent>> take_audio_receiver(MicrophoneCapture& capture) {
  if (!capture.receiver) return fail("Audio receiver was already taken.");
  Receiver<CaptureEvent> receiver = std::move(*capture.receiver);
  // Emptying the optional is what makes a second call fail.
  capture.receiver.reset();
  return receiver;
}

std::uint64_t record_capture_stop_time_ns(CaptureShared& shared, std::uint64_t elapsed_ns) {
  // The plus one keeps a stop at the start instant apart from "no stop yet": 0 ns is stored as 1.
  std::uint64_t value = elapsed_ns == kMaxU64 ? kMaxU64 : elapsed_ns + 1;  // saturating
  std::uint64_t expected = 0;
  // A failed exchange loads the standing value into `expected`. If 1 is stored and a later call
  // brings 500 ns, the cell stays 1 and 1 is returned.
  if (shared.stop_time.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) return value;
  return expected;
}

std::uint64_t record_capture_stop_time(CaptureShared& shared, Duration elapsed) {
  return record_capture_stop_time_ns(shared, capture_time_ns(capture_time_from(elapsed)));
}

void mark_capture_stopped(const CaptureControl& control, const Clock& clock) {
  // The time is written before the flag is released, so a thread that sees the flag with an
  // acquiring load also finds the stop time.
  if (control.start) record_capture_stop_time(*control.shared, now(clock) - *control.start);
  control.stop_flag->store(true, std::memory_order_release);
}

void stop_capture_session(MicrophoneCapture& capture) {
  // A handle that was moved from, or already released, holds nothing to stop.
  if (!capture.shared) return;
  // Raised before the stop flag, so that a thread which sees the stop flag with an acquiring load
  // also sees the abort and does not take this for an orderly stop.
  capture.shared->abort_flag->store(true, std::memory_order_release);
  record_capture_stop_time(*capture.shared, now(capture.clock) - capture.start);
  if (capture.stop_flag) capture.stop_flag->store(true, std::memory_order_release);
  capture.receiver.reset();
  // The owner sees the abort flag within one poll, closes the stream and ends by itself; its last
  // sends fail quietly because the receiver is gone. Waiting for it here could deadlock a holder
  // that still reads the taken receiver on this thread (the rule in base/threads.h).
  if (capture.owner.joinable()) capture.owner.detach();
}

CaptureStopSummary describe_microphone_stop_outcome(CaptureShared& shared) {
  CaptureStopSummary summary;
  std::uint32_t rate = shared.sample_rate.load(std::memory_order_acquire);
  summary.post_roll_reason = post_roll_reason(shared.outcome.load(std::memory_order_acquire));
  summary.post_roll_frames = shared.post_roll_frames.load(std::memory_order_acquire);
  // 4,800 frames at 48,000 Hz give 100 ms. A rate of 0 is divided as 1 to avoid a division by
  // zero, while the summary still reports 0.
  summary.post_roll_ms = static_cast<double>(summary.post_roll_frames) * 1000.0 / std::max<std::uint32_t>(rate, 1);
  summary.post_roll_wait_ms = shared.post_roll_wait_ms.load(std::memory_order_acquire);
  summary.sample_rate = rate;
  // Read even when an earlier holder poisoned it: a summary is read after the capture and must
  // report what the record holds rather than nothing.
  LockGuard<CueWindow> cue = lock_ignoring_poison(shared.cue);
  if (cue->cue_marked) {
    summary.cue_start_frame = cue->cue_start_frame;
    summary.cue_end_frame = cue->cue_end_frame;
  }
  summary.cue_suppressed_frames = cue->suppressed_frames;
  return summary;
}

void log_capture_trace(std::string_view event, std::uint64_t session, Instant start, std::uint64_t value,
                       const Clock& clock) {
  CaptureTime elapsed = capture_elapsed(clock, start);
  // Worked out in 128 bits because seconds * 1000 can pass 64 bits; 2.5 s gives 2,500.
  u128 ms = static_cast<u128>(elapsed.seconds) * 1000 + elapsed.nanoseconds / 1'000'000;
  record_recognition_event(event, "", platform::current_process_id(), session, saturate_to_u64(ms), value);
}

// Only the remainder is scaled, and as it is below a 32-bit rate the product fits 64 bits. 72,000
// frames at 48,000 Hz give 1 s and 24,000 * 10^9 / 48,000 = 500,000,000 ns.
CaptureTime frames_to_duration(std::uint64_t frames, std::uint32_t rate) {
  return CaptureTime{frames / rate, static_cast<std::uint32_t>((frames % rate) * kNanosecondsPerSecond / rate)};
}

// With 96,000 frames at 2 s and a rate of 48,000, the time 2.5 s gives 120,000, 1.5 s gives 72,000
// and 0 s gives 0. Both branches round the distance down, so the result leans towards the anchor.
std::uint64_t frame_at_time(const FrameAnchor& anchor, CaptureTime time) {
  if (time >= anchor.start) {
    u128 ahead = (total_nanoseconds(time) - total_nanoseconds(anchor.start)) * anchor.rate / kNanosecondsPerSecond;
    return ahead >= kMaxU64 - anchor.frames ? kMaxU64 : anchor.frames + static_cast<std::uint64_t>(ahead);
  }
  u128 behind = (total_nanoseconds(anchor.start) - total_nanoseconds(time)) * anchor.rate / kNanosecondsPerSecond;
  return behind >= anchor.frames ? 0 : anchor.frames - static_cast<std::uint64_t>(behind);
}

}  // namespace murmlet
