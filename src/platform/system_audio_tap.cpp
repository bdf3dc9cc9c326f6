#include "platform/system_audio_tap.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace murmlet::platform {
namespace {

// The one tap a loopback backend holds at a time: the monitor it records, the format it asked
// for, and the stream once the I/O procedure is registered. Ids are fixed: there is only one of
// each object.
struct LoopbackTap {
  std::mutex mutex;
  AudioBackend audio;
  std::optional<AudioDevice> monitor;
  std::optional<StreamConfig> config;
  std::optional<InputStream> stream;
};

constexpr std::uint32_t kTapId = 1;
constexpr std::uint32_t kDeviceId = 1;
constexpr std::uint64_t kIoProcId = 1;

std::uint64_t steady_nanoseconds(Instant instant) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// The record stream's buffers as the I/O procedure sees them: one interleaved entry, stamped with
// when its first frame was captured and the frames delivered before it.
struct LoopbackDelivery {
  TapIoProc proc;
  std::uint32_t rate = 1;
  std::uint16_t channels = 1;
  double frames_delivered = 0.0;
};

void deliver(LoopbackDelivery& delivery, const InputBuffer& buffer) {
  std::size_t frame_bytes = std::size_t{4} * delivery.channels;
  std::uint64_t frames = buffer.bytes.size() / frame_bytes;
  TapTimeStamp stamp;
  stamp.flags = kTapSampleTimeValid;
  stamp.sample_time = delivery.frames_delivered;
  if (buffer.captured_until) {
    Instant first = *buffer.captured_until -
                    std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1'000'000'000 / delivery.rate));
    stamp.host_time = steady_nanoseconds(first);
    if (stamp.host_time != 0) stamp.flags |= kTapHostTimeValid;
  }
  delivery.frames_delivered += static_cast<double>(frames);
  TapBufferEntry entry{buffer.bytes, delivery.channels};
  delivery.proc(std::span<const TapBufferEntry>(&entry, 1), &stamp);
}

}  // namespace

SystemAudioTapBackend loopback_tap_backend(AudioBackend audio) {
  auto tap = std::make_shared<LoopbackTap>();
  tap->audio = std::move(audio);
  SystemAudioTapBackend backend;
  backend.interface_available = [tap] {
    return tap->audio.default_loopback_device && tap->audio.default_loopback_device().has_value();
  };
  backend.describe_tap = [tap]() -> std::expected<std::string, TapDescriptionFailure> {
    if (!tap->audio.default_loopback_device) return std::unexpected(TapDescriptionFailure::NoTapInterface);
    std::optional<AudioDevice> monitor = tap->audio.default_loopback_device();
    if (!monitor) return std::unexpected(TapDescriptionFailure::NoDescription);
    if (monitor->id.empty()) return std::unexpected(TapDescriptionFailure::NoIdentifier);
    std::lock_guard hold(tap->mutex);
    tap->monitor = std::move(monitor);
    return tap->monitor->id;
  };
  backend.create_tap = [tap](const std::string& uid) -> TapResult<std::uint32_t> {
    std::lock_guard hold(tap->mutex);
    if (!tap->monitor || tap->monitor->id != uid || !tap->audio.default_input_config) {
      return std::unexpected(kTapStatusBadDevice);
    }
    Result<StreamConfig> config = tap->audio.default_input_config(*tap->monitor);
    if (!config || config->channels == 0 || config->sample_rate == 0) return std::unexpected(kTapStatusBadDevice);
    // Recorded as float whatever the monitor's own format: the server converts.
    tap->config = StreamConfig{config->channels, config->sample_rate, SampleFormat::F32};
    return kTapId;
  };
  backend.read_tap_format = [tap](std::uint32_t) -> TapResult<TapFormat> {
    std::lock_guard hold(tap->mutex);
    if (!tap->config) return std::unexpected(kTapStatusBadDevice);
    return TapFormat{kTapLinearPcm,         true, 32, static_cast<double>(tap->config->sample_rate),
                     tap->config->channels, true};
  };
  // The monitor is already a device: nothing needs wrapping.
  backend.create_device = [tap](std::uint32_t, const TapDeviceDescription&) -> TapResult<std::uint32_t> {
    std::lock_guard hold(tap->mutex);
    if (!tap->config) return std::unexpected(kTapStatusBadDevice);
    return kDeviceId;
  };
  backend.timebase = []() -> std::optional<TapTimebase> { return TapTimebase{1, 1}; };
  backend.host_time = [] { return std::max<std::uint64_t>(steady_nanoseconds(std::chrono::steady_clock::now()), 1); };
  backend.create_io_proc = [tap](std::uint32_t, TapIoProc proc) -> TapResult<std::uint64_t> {
    std::lock_guard hold(tap->mutex);
    if (!tap->monitor || !tap->config || !tap->audio.build_input_stream) return std::unexpected(kTapStatusBadDevice);
    auto delivery = std::make_shared<LoopbackDelivery>();
    delivery->proc = std::move(proc);
    delivery->rate = tap->config->sample_rate;
    delivery->channels = tap->config->channels;
    InputCallbacks callbacks;
    callbacks.on_buffer = [delivery](const InputBuffer& buffer) { deliver(*delivery, buffer); };
    // A lost monitor (the output went away) simply stops delivering, which the capture's
    // watchdog reports.
    callbacks.on_error = [](std::string_view) {};
    Result<InputStream> stream = tap->audio.build_input_stream(*tap->monitor, *tap->config, std::move(callbacks));
    if (!stream) return std::unexpected(kTapStatusUnspecified);
    tap->stream = std::move(*stream);
    return kIoProcId;
  };
  backend.start_device = [tap](std::uint32_t, std::uint64_t) -> TapStatus {
    std::lock_guard hold(tap->mutex);
    if (!tap->stream || !tap->stream->play) return kTapStatusBadDevice;
    return tap->stream->play() ? 0 : kTapStatusUnspecified;
  };
  backend.stop_device = [tap](std::uint32_t, std::uint64_t) -> TapStatus {
    std::lock_guard hold(tap->mutex);
    if (!tap->stream || !tap->stream->pause) return kTapStatusBadDevice;
    return tap->stream->pause() ? 0 : kTapStatusUnspecified;
  };
  backend.destroy_io_proc = [tap](std::uint32_t, std::uint64_t) {
    std::optional<InputStream> stream;
    {
      std::lock_guard hold(tap->mutex);
      stream = std::move(tap->stream);
      tap->stream.reset();
    }
    // Closed outside the lock: no callback runs once this returns.
  };
  backend.destroy_device = [](std::uint32_t) {};
  backend.destroy_tap = [tap](std::uint32_t) {
    std::lock_guard hold(tap->mutex);
    tap->config.reset();
    tap->monitor.reset();
  };
  return backend;
}

}  // namespace murmlet::platform
