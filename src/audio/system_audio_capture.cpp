/*
 * Runs one system-audio capture from set-up to teardown. run_system_audio_capture calls start_tap,
 * reports the start to the opener, stays in run_tap until a stop, a stall or a denied permission,
 * and then destroys what was created. Audio takes two hops: system_audio_io_proc mixes device
 * buffers into TapPackets on a bounded channel, and the capture thread passes them through
 * forward_tap_packet to the event channel. TapIoContext is the state shared by both sides, so its
 * clock, rate and packet sender must be filled in before the I/O procedure is registered.
 */
#include "audio/system_audio_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "audio/system_audio.h"
#include "base/saturating.h"
#include "platform/audio_backend.h"
#include "platform/process.h"
#include "shell/app_config.h"

namespace murmlet {

namespace {

using platform::TapBufferEntry;
using platform::TapStatus;

constexpr std::size_t kMaxBufferEntries = 8;
// start_tap refuses a tap format outside these two bounds, and forward_tap_packet applies them
// again to the rounded rate.
constexpr std::uint32_t kMinTapRate = 8'000;
constexpr std::uint32_t kMaxTapRate = 384'000;
constexpr auto kStopWait = std::chrono::milliseconds(5);

// Numbers the devices this process creates, so that two captures in a row do not ask for the same
// device identifier.
std::atomic<std::uint64_t> aggregate_counter{0};

// Splits a length in seconds into whole seconds and nanoseconds: 1.5 becomes 1 s and 500,000,000
// ns. The negated comparison also sends NaN to the empty result.
CaptureTime seconds_as_time(double seconds) {
  if (!(seconds > 0.0)) return {};
  double whole = std::floor(seconds);
  // The literal rounds to 2^64 as a double, so whatever passes this test fits the 64-bit cast
  // below.
  if (whole >= 18446744073709551615.0) return kMaxCaptureTime;
  // The cap keeps the nanoseconds below one full second even if the multiplication rounds up.
  auto nanoseconds = static_cast<std::uint32_t>(std::min((seconds - whole) * 1e9, 999'999'999.0));
  return CaptureTime{static_cast<std::uint64_t>(whole), nanoseconds};
}

std::string core_audio_text(std::string_view before, TapStatus status) {
  return std::string(before) + " (Core Audio " + format_core_audio_status(status) + ").";
}

}  // namespace

void record_capture_fault(FaultSlot& slot, FaultKind kind, CaptureTime time) {
  // Leaves early when a fault is already recorded, so that a later fault does not replace the kind
  // of the first one.
  if (slot.time_ns.load(std::memory_order_acquire) != kNoFault) return;
  std::uint64_t ns = capture_time_ns(time);
  // A time equal to the kNoFault marker would read as no fault at all, so it is moved one
  // nanosecond down.
  if (ns == kNoFault) ns = kNoFault - 1;
  slot.kind.store(static_cast<std::uint64_t>(kind));
  std::uint64_t expected = kNoFault;
  // Succeeds only while the slot is still empty. The release order pairs with the acquire load in
  // capture_fault_time: a thread that sees the time also sees a kind stored before it.
  slot.time_ns.compare_exchange_strong(expected, ns, std::memory_order_release, std::memory_order_relaxed);
}

std::optional<CaptureTime> capture_fault_time(const FaultSlot& slot) {
  std::uint64_t ns = slot.time_ns.load(std::memory_order_acquire);
  if (ns == kNoFault) return std::nullopt;
  return capture_time_from_ns(ns);
}

// Scales the distance from the anchor to nanoseconds and adds it to, or takes it from, the anchor
// offset. With a timebase of 125/3, a host time 24 ticks after the anchor lies 24 * 125 / 3 =
// 1,000 ns after the anchor offset.
CaptureTime host_time_to_offset(const TapClock& clock, std::uint64_t host_time) {
  bool later = host_time >= clock.anchor_host_time;
  // The smaller value is subtracted from the larger, as the unsigned difference would otherwise
  // wrap. The 128-bit type holds the product of a 64-bit distance and a 32-bit numerator without
  // overflow.
  unsigned __int128 distance = later ? host_time - clock.anchor_host_time : clock.anchor_host_time - host_time;
  unsigned __int128 ns128 = clock.denominator == 0 ? 0 : distance * clock.numerator / clock.denominator;
  // A result too large for 64 bits is held at the maximum instead of being cut to its low bits.
  std::uint64_t ns = ns128 > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                       : static_cast<std::uint64_t>(ns128);
  CaptureTime distance_time = capture_time_from_ns(ns);
  if (later) return add_capture_times(clock.anchor_offset, distance_time);
  // When the distance cannot be taken from the anchor offset, the default time stands in for a
  // moment before the timeline begins.
  return subtract_capture_times(clock.anchor_offset, distance_time).value_or(CaptureTime{});
}

void merge_capture_issue(CaptureIssue& issue, CaptureIssueKind kind, CaptureTime start, CaptureTime length) {
  CaptureTime end = add_capture_times(start, length);
  if (issue.empty()) {
    // The first event sets the kind; later merges leave it as it is, so one issue must be fed with
    // one kind.
    issue = CaptureIssue{start, end, length, 1, static_cast<std::uint64_t>(kind)};
    return;
  }
  // The span and the total are kept apart because there may be good audio between two losses.
  // Losses at 1 to 2 s and 5 to 6 s give a span of 1 to 6 s, a total of 2 s and a count of 2.
  issue.first_start = std::min(issue.first_start, start);
  issue.last_end = std::max(issue.last_end, end);
  issue.total = add_capture_times(issue.total, length);
  issue.count = saturating_add(issue.count, 1);
}

void publish_capture_issue(IssueSlot& slot, const CaptureIssue& issue) {
  if (issue.empty()) {
    // Clearing the count is enough: read_capture_issue returns before it looks at the old times.
    slot.count.store(0);
    return;
  }
  slot.first_start_ns.store(capture_time_ns(issue.first_start));
  slot.last_end_ns.store(capture_time_ns(issue.last_end));
  slot.total_ns.store(capture_time_ns(issue.total));
  // The count goes last because readers load it first: one that finds it nonzero then reads times
  // at least as new as that count.
  slot.count.store(issue.count);
}

// The slot does not hold the kind, so the caller has to name the one that belongs to the slot it
// passes.
CaptureIssue read_capture_issue(const IssueSlot& slot, CaptureIssueKind kind) {
  std::uint64_t count = slot.count.load();
  if (count == 0) return {};
  return CaptureIssue{capture_time_from_ns(slot.first_start_ns.load()), capture_time_from_ns(slot.last_end_ns.load()),
                      capture_time_from_ns(slot.total_ns.load()), count, static_cast<std::uint64_t>(kind)};
}

void forward_tap_packet(TapForwarder& forwarder, std::uint32_t rate, TapPacket packet) {
  if (rate < kMinTapRate || rate > kMaxTapRate) {
    // The issue gets no length, since a duration worked out from a refused rate would mean
    // nothing.
    merge_capture_issue(forwarder.pending_invalid, CaptureIssueKind::InvalidBuffer, packet.start, {});
    publish_capture_issue(forwarder.stats->invalid_buffer, forwarder.pending_invalid);
    return;
  }
  std::uint64_t frames = packet.samples.size();
  CaptureTime length = frames_to_duration(frames, rate);
  // A packet may hold at most two seconds: at 48,000 Hz, 96,000 samples pass and 96,001 are
  // refused. The samples are mono, so their number is the number of frames.
  if (frames > std::uint64_t{2} * rate) {
    merge_capture_issue(forwarder.pending_invalid, CaptureIssueKind::InvalidBuffer, packet.start, length);
    publish_capture_issue(forwarder.stats->invalid_buffer, forwarder.pending_invalid);
    return;
  }
  if (frames == 0) return;
  CaptureTime start = packet.start;
  // The chunk takes copies of the pending issues. The originals are cleared only once the send
  // succeeds, so a failed send leaves them for the next chunk.
  SystemAudioChunk chunk{SystemAudioAudio{std::move(packet.samples), start, 0, rate, packet.discontinuity},
                         forwarder.pending_overflow, forwarder.pending_invalid};
  auto sent = forwarder.events.try_send(std::move(chunk));
  if (sent) {
    // The issues now travel with the chunk.
    forwarder.pending_overflow = {};
    forwarder.pending_invalid = {};
    // The issues are empty by now, so this sets both slot counts to 0. Otherwise the same loss
    // would be reported by the chunk and by the slot.
    publish_capture_issue(forwarder.stats->queue_overflow, forwarder.pending_overflow);
    publish_capture_issue(forwarder.stats->invalid_buffer, forwarder.pending_invalid);
    return;
  }
  // Only a full queue counts as overflow; after any other send failure the packet is dropped
  // without an issue.
  if (sent.error().reason == TrySendFailure::Full) {
    merge_capture_issue(forwarder.pending_overflow, CaptureIssueKind::QueueOverflow, start, length);
    publish_capture_issue(forwarder.stats->queue_overflow, forwarder.pending_overflow);
  }
}

std::string format_core_audio_status(std::int32_t status) {
  auto bits = static_cast<std::uint32_t>(status);
  std::string characters;
  // Reads the bytes from the highest down: 0x21646576 gives '!', 'd', 'e', 'v'. One byte outside
  // 32 to 126 turns the whole answer into the number, as with -50, whose top byte is 255.
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto byte = static_cast<unsigned char>((bits >> shift) & 0xff);
    if (byte < 32 || byte > 126) return std::to_string(status);
    characters.push_back(static_cast<char>(byte));
  }
  return "'" + characters + "'";
}

void system_audio_io_proc(TapIoContext* context, std::optional<std::span<const TapBufferEntry>> input,
                          const platform::TapTimeStamp* time) {
  if (context == nullptr) return;
  // At least 1, because run_tap takes a last callback time of 0 to mean that no callback has come
  // yet.
  std::uint64_t host_now = std::max<std::uint64_t>(context->host_time ? context->host_time() : 1, 1);
  // Stored before the input is looked at, so a callback without audio still shows run_tap that the
  // device is alive.
  context->last_callback_host_time.store(host_now, std::memory_order_release);
  if (!input) return;

  std::size_t entries = std::min(input->size(), kMaxBufferEntries);
  std::uint64_t frames = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total_channels = 0;
  bool any = false;
  for (std::size_t e = 0; e < entries; ++e) {
    const TapBufferEntry& entry = (*input)[e];
    // The mixing loop below must skip by the same test, or total_channels would not match the
    // channels that were summed.
    if (entry.bytes.data() == nullptr || entry.channels == 0) continue;
    std::uint64_t samples = entry.bytes.size() / 4;
    // The shortest usable entry sets the length for all. An entry of 4,096 bytes with 2 channels
    // has 1,024 samples, so 512 frames; beside one of 480 frames, 480 are mixed.
    frames = std::min(frames, samples / entry.channels);
    total_channels += entry.channels;
    any = true;
  }
  if (!any || frames == 0 || total_channels == 0) return;

  std::vector<float> mono(frames, 0.0f);
  for (std::size_t e = 0; e < entries; ++e) {
    const TapBufferEntry& entry = (*input)[e];
    if (entry.bytes.data() == nullptr || entry.channels == 0) continue;
    std::uint64_t own_frames = entry.bytes.size() / 4 / entry.channels;
    std::uint64_t count = std::min(own_frames, frames);
    const std::byte* data = entry.bytes.data();
    for (std::uint64_t f = 0; f < count; ++f) {
      for (std::uint32_t c = 0; c < entry.channels; ++c) {
        float sample;
        // Copied bytewise because the buffer is a plain byte span, which promises no alignment for
        // floats.
        std::memcpy(&sample, data + (f * entry.channels + c) * 4, 4);
        // One NaN or infinity would spoil the sum for the whole frame, so such a sample counts as
        // silence.
        if (!std::isfinite(sample)) continue;
        mono[f] += std::clamp(sample, -1.0f, 1.0f);
      }
    }
  }
  // Dividing by the channels of all the entries mixed keeps the sum of clamped samples within -1
  // to 1: channels at 0.5 and 0.25 give 0.375.
  float scale = 1.0f / static_cast<float>(total_channels);
  for (float& sample : mono) sample *= scale;

  CaptureTime length = seconds_as_time(static_cast<double>(frames) / context->rate);
  // Takes the mark left by a packet that found the queue full and clears it in one step, so the
  // gap is flagged on the packet that follows.
  bool discontinuity = context->overflow_pending.exchange(false);
  CaptureTime start;
  if (time != nullptr && (time->flags & platform::kTapHostTimeValid) != 0) {
    start = host_time_to_offset(context->clock, time->host_time);
  } else {
    // Without a host time stamp the buffer is taken to have ended at this callback: 10 ms of audio
    // arriving at 5.000 s starts at 4.990 s. That is an estimate, hence the discontinuity flag.
    start = subtract_capture_times(host_time_to_offset(context->clock, host_now), length).value_or(CaptureTime{});
    discontinuity = true;
  }
  if (time != nullptr && (time->flags & platform::kTapSampleTimeValid) != 0) {
    // The expected time starts as NaN, so the first stamped buffer is not compared. After 480
    // frames at sample time 1,000 the next is due at 1,480; 1,481 still passes and 1,482 is
    // flagged.
    if (std::isfinite(context->expected_next_sample_time) &&
        std::fabs(context->expected_next_sample_time - time->sample_time) > 1.0) {
      discontinuity = true;
    }
    context->expected_next_sample_time = time->sample_time + static_cast<double>(frames);
  }
  if (!context->packets) return;
  auto sent = context->packets->try_send(TapPacket{std::move(mono), start, discontinuity});
  if (!sent && sent.error().reason == TrySendFailure::Full) context->overflow_pending.store(true);
}

SystemAudioEnvironment system_audio_environment() {
  return SystemAudioEnvironment{platform::loopback_tap_backend(platform::pulse_audio_backend()),
                                preflight_system_audio_permission, system_clock()};
}

std::atomic<bool>& system_audio_busy_flag() {
  static std::atomic<bool> busy{false};
  return busy;
}

namespace {

// What the start-up has created, torn down in reverse at the end whatever happened.
struct TapObjects {
  // Each member is set as soon as its object exists, so the teardown can tell how far the start-up
  // came after a failure at any step.
  std::optional<std::uint32_t> tap;
  std::optional<std::uint32_t> device;
  std::optional<std::uint64_t> io_proc;
  std::shared_ptr<TapIoContext> context;
  bool started = false;
};

enum class LoopEnd { Stop, Error };

// Start-up steps 1 to 13; an error text on failure.
std::optional<std::string> start_tap(SystemAudioCaptureInputs& inputs, const SystemAudioEnvironment& environment,
                                     TapObjects& objects, std::optional<Receiver<TapPacket>>& packets) {
  const platform::SystemAudioTapBackend& tap = environment.tap;
  if (inputs.stop_flag->load()) return std::string(kSystemAudioCancelledText);
  if (!tap.interface_available || !tap.interface_available()) return std::string(kSystemAudioUnsupportedText);

  auto described = tap.describe_tap();
  if (!described) {
    switch (described.error()) {
      case platform::TapDescriptionFailure::NoTapInterface: return std::string(kSystemAudioUnsupportedText);
      case platform::TapDescriptionFailure::NoFoundation: return std::string("Foundation is unavailable.");
      case platform::TapDescriptionFailure::NoDescription: return std::string("Cannot describe the system audio tap.");
      case platform::TapDescriptionFailure::NoIdentifier: return std::string("The system audio tap has no identifier.");
    }
  }
  const std::string& tap_uid = *described;

  auto created = tap.create_tap(tap_uid);
  // An identifier of 0 counts as a failure too, and is reported with status 0 as there is no error
  // code.
  if (!created || *created == 0) {
    return core_audio_text("Cannot create the system audio tap", created ? 0 : created.error());
  }
  objects.tap = *created;

  auto format = tap.read_tap_format(*objects.tap);
  if (!format) return core_audio_text("Cannot read the system audio format", format.error());
  // system_audio_io_proc reads the buffers as 32-bit floats and divides by the rate, so other
  // formats must stop here. The negated range test also refuses a NaN rate.
  if (format->format_id != platform::kTapLinearPcm || !format->is_float || format->bits_per_channel != 32 ||
      !(format->sample_rate >= kMinTapRate && format->sample_rate <= kMaxTapRate) || format->channels == 0) {
    return std::string("System audio uses an unsupported audio format.");
  }

  // The process id separates running instances and the counter separates captures within one:
  // process 4321 ends its first identifier in ".4321.0" and the next in ".4321.1".
  platform::TapDeviceDescription description{std::string(kBundleIdentifier) + ".meeting-audio." +
                                                 std::to_string(platform::current_process_id()) + "." +
                                                 std::to_string(aggregate_counter.fetch_add(1)),
                                             std::string(kSystemAudioDeviceName), tap_uid};
  auto device = tap.create_device(*objects.tap, description);
  if (!device || *device == 0) {
    return core_audio_text("Cannot open the system audio tap device", device ? 0 : device.error());
  }
  objects.device = *device;

  auto [packet_sender, packet_receiver] = make_bounded_channel<TapPacket>(kTapPacketCapacity);
  packets.emplace(std::move(packet_receiver));
  std::optional<platform::TapTimebase> timebase = tap.timebase ? tap.timebase() : std::nullopt;
  if (!timebase || timebase->denominator == 0 || !tap.host_time)
    return std::string("The sound server's audio clock is unavailable.");
  auto context = std::make_shared<TapIoContext>();
  // The meeting clock is read on both sides of the host clock, and the midpoint is taken as the
  // moment of the anchor. Readings of 2.000000 s and 2.000010 s put the anchor at 2.000005 s, at
  // most 5 microseconds off.
  CaptureTime before = capture_elapsed(environment.clock, inputs.capture_start);
  std::uint64_t anchor = tap.host_time();
  CaptureTime after = capture_elapsed(environment.clock, inputs.capture_start);
  // The inner minimum makes the difference 0 if the second reading is not later than the first.
  std::uint64_t half = (capture_time_ns(after) - std::min(capture_time_ns(after), capture_time_ns(before))) / 2;
  context->clock = TapClock{anchor, timebase->numerator, timebase->denominator,
                            add_capture_times(before, capture_time_from_ns(half))};
  context->rate = format->sample_rate;
  context->host_time = tap.host_time;
  context->packets.emplace(std::move(packet_sender));
  objects.context = context;

  // The callback holds its own shared pointer, so the context lives at least as long as the
  // registered procedure.
  auto io_proc = tap.create_io_proc(*objects.device, [context](std::optional<std::span<const TapBufferEntry>> input,
                                                               const platform::TapTimeStamp* time) {
    system_audio_io_proc(context.get(), input, time);
  });
  if (!io_proc || *io_proc == 0) return core_audio_text("Cannot receive system audio", io_proc ? 0 : io_proc.error());
  objects.io_proc = *io_proc;

  // A stop signal sent during the set-up, or a stop channel whose sender is gone, cancels the
  // start. Setting the flag also keeps run_system_audio_capture from recording a fault for it.
  auto early = inputs.stop.try_recv();
  if (early || early.error() == TryRecvFailure::Disconnected) inputs.stop_flag->store(true);
  if (!inputs.stop_flag->load()) {
    TapStatus status = tap.start_device(*objects.device, *objects.io_proc);
    if (status != 0) return core_audio_text("Cannot start system audio capture", status);
    objects.started = true;
  }
  // Checked again because the flag may have been set while the device was starting; a device
  // already running is stopped before the cancellation is returned.
  if (inputs.stop_flag->load()) {
    if (objects.started) tap.stop_device(*objects.device, *objects.io_proc);
    objects.started = false;
    return std::string(kSystemAudioCancelledText);
  }
  return std::nullopt;
}

// The running loop; the error text when it ended on a stall or on the permission.
std::optional<std::string> run_tap(SystemAudioCaptureInputs& inputs, const SystemAudioEnvironment& environment,
                                   TapObjects& objects, Receiver<TapPacket>& packets, TapForwarder& forwarder,
                                   std::uint32_t rate) {
  const Clock& clock = environment.clock;
  const platform::SystemAudioTapBackend& tap = environment.tap;
  Instant loop_start = now(clock);
  Instant last_check = loop_start;
  auto fault_now = [&](FaultKind kind) {
    record_capture_fault(*inputs.fault, kind, capture_elapsed(clock, inputs.capture_start));
  };
  for (;;) {
    if (inputs.stop_flag->load()) break;
    // This wait paces the loop: without a signal it times out after 5 ms and the turn goes on. A
    // signal or a dropped sender ends the capture.
    auto signal = inputs.stop.recv_until(clock, now(clock) + kStopWait);
    if (signal || signal.error() == RecvUntilFailure::Disconnected) break;

    // The limit per turn lets the stop, stall and permission checks run even while packets keep
    // coming.
    for (std::size_t i = 0; i < kPacketsPerTurn; ++i) {
      auto packet = packets.try_recv();
      if (!packet) break;
      forward_tap_packet(forwarder, rate, std::move(*packet));
    }

    std::uint64_t last_callback = objects.context->last_callback_host_time.load(std::memory_order_acquire);
    bool stalled = false;
    if (last_callback != 0) {
      CaptureTime current = host_time_to_offset(objects.context->clock, tap.host_time());
      CaptureTime last = host_time_to_offset(objects.context->clock, last_callback);
      CaptureTime silence = subtract_capture_times(current, last).value_or(CaptureTime{});
      // Only whole seconds are compared, so silence counts as a stall from 2 s on; 1.9 s still
      // passes.
      stalled = silence.seconds > 1;
    } else {
      // Before the first callback the device gets longer: the count must exceed 2, so the stall
      // comes 3 s after the loop began.
      stalled = std::chrono::duration_cast<std::chrono::seconds>(now(clock) - loop_start).count() > 2;
    }
    if (stalled) {
      // Recorded here with its own kind; the general Failed fault that run_system_audio_capture
      // tries to record later finds the slot taken.
      fault_now(FaultKind::Stalled);
      tap.stop_device(*objects.device, *objects.io_proc);
      return std::string(kSystemAudioStalledText);
    }

    if (inputs.check_permission && environment.preflight &&
        std::chrono::duration_cast<std::chrono::seconds>(now(clock) - last_check).count() >= 1) {
      last_check = now(clock);
      // Only Denied ends the capture; any other answer lets it run on until the next check, at
      // least a second later.
      if (environment.preflight() == PermissionState::Denied) {
        fault_now(FaultKind::PermissionRevoked);
        tap.stop_device(*objects.device, *objects.io_proc);
        return std::string(kSystemAudioPermissionOffText);
      }
    }
  }
  // A stop: nothing captured is lost.
  tap.stop_device(*objects.device, *objects.io_proc);
  while (auto packet = packets.try_recv()) forward_tap_packet(forwarder, rate, std::move(*packet));
  return std::nullopt;
}

}  // namespace

void run_system_audio_capture(SystemAudioCaptureInputs inputs, const SystemAudioEnvironment& environment) {
  const platform::SystemAudioTapBackend& tap = environment.tap;
  TapObjects objects;
  std::optional<Receiver<TapPacket>> packets;
  std::optional<TapForwarder> forwarder(TapForwarder{std::move(inputs.events), {}, {}, inputs.stats});

  std::optional<std::string> error = start_tap(inputs, environment, objects, packets);
  if (!error) {
    auto delivered = inputs.start_result.try_send(Result<void>{});
    if (delivered) {
      // Chunks carry a whole-number rate, so the device's rate is rounded here; the I/O procedure
      // goes on using the exact one.
      auto rate = static_cast<std::uint32_t>(std::lround(objects.context->rate));
      error = run_tap(inputs, environment, objects, *packets, *forwarder, rate);
    } else {
      // The opener gave up waiting: end without a fault.
      tap.stop_device(*objects.device, *objects.io_proc);
    }
  }

  // Teardown, in this order, of whatever was created.
  if (objects.io_proc) tap.destroy_io_proc(*objects.device, *objects.io_proc);
  // Drops the packet sender explicitly, since the context itself may still be held elsewhere.
  if (objects.context) objects.context->packets.reset();
  objects.context.reset();
  packets.reset();
  if (objects.device) tap.destroy_device(*objects.device);
  if (objects.tap) tap.destroy_tap(*objects.tap);
  // Destroys this thread's event sender, which is how the consumer learns that no more chunks will
  // come.
  forwarder.reset();
  { Receiver<StopSignal> dropped = std::move(inputs.stop); }
  // Cleared only after the device and the tap are destroyed, so a capture that waits for the flag
  // does not overlap with this one.
  system_audio_busy_flag().store(false);
  // A cancelled start also returns a text, but with the stop flag set it is not a fault.
  if (error && !inputs.stop_flag->load()) {
    record_capture_fault(*inputs.fault, FaultKind::Failed, capture_elapsed(environment.clock, inputs.capture_start));
  }
  if (error) (void)inputs.start_result.try_send(fail(*error));
}

}  // namespace murmlet
