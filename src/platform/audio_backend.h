#pragma once
// The audio system, behind one small table of operations: the real one talks to a PulseAudio
// server through libpulse (PipeWire desktops serve the same protocol); tests fill the table with
// a scripted fake (tests/support/fake_audio_backend.h).
//
// Devices are the server's sources and sinks. A device is known to the user, and to the
// `microphone` setting, by its name; the id is the backend's own handle of it.
//
// Ownership: an InputStream owns everything its backend made for it. Its callbacks run on the
// audio system's thread from the moment it is built until it is closed; once `close` returns (or
// the stream is destroyed) no callback runs any more, so the callbacks may use state that the
// stream's owner frees right after.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace murmlet::platform {

// Sample formats an audio system may offer; capture code supports only some of them.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The short name: "I8", "I16", ..., "F64".
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_format_bytes(SampleFormat format);

struct AudioDevice {
  std::string id;
  std::optional<std::string> name;   // absent when the system could not tell it
  std::uint32_t input_channels = 0;  // 0 for a device that cannot record (an output)
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// A failure of the audio system that carries its own status code.
struct AudioSystemError {
  int code = 0;
  std::string text;
};

// One buffer of recorded audio, interleaved samples in the stream's format.
struct InputBuffer {
  std::span<const std::byte> bytes;
  // When the buffer's last frame was captured, on the monotonic clock; absent when the audio
  // system's time of the buffer could not be placed on that clock.
  std::optional<Instant> captured_until;
};

struct InputCallbacks {
  // For every buffer, on the audio thread. Must not block.
  std::function<void(const InputBuffer& buffer)> on_buffer;
  // For a stream error: the device went away, the server failed. Any thread; must not block.
  std::function<void(std::string_view text)> on_error;
};

// A built input stream. Move-only; destroying it closes it.
struct InputStream {
  std::function<Result<void>()> play;
  std::function<Result<void>()> pause;
  std::function<void()> close;  // idempotent: stops the stream and frees it

  InputStream() = default;
  InputStream(std::function<Result<void>()> play_stream, std::function<Result<void>()> pause_stream,
              std::function<void()> close_stream)
      : play(std::move(play_stream)), pause(std::move(pause_stream)), close(std::move(close_stream)) {}
  InputStream(InputStream&& other) noexcept
      : play(std::exchange(other.play, nullptr)),
        pause(std::exchange(other.pause, nullptr)),
        close(std::exchange(other.close, nullptr)) {}
  InputStream& operator=(InputStream&& other) noexcept {
    if (this != &other) {
      if (close) close();
      play = std::exchange(other.play, nullptr);
      pause = std::exchange(other.pause, nullptr);
      close = std::exchange(other.close, nullptr);
    }
    return *this;
  }
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  ~InputStream() {
    if (close) close();
  }
};

// One buffer the output stream wants filled: interleaved samples in the stream's format.
struct OutputBuffer {
  std::span<std::byte> bytes;
  std::size_t frames = 0;
  // When the audio system asked for the buffer, on the monotonic clock; absent when its time
  // could not be placed on that clock.
  std::optional<Instant> callback_time;
  // When the buffer's first frame will be heard, where the audio system knows its output
  // latency; absent otherwise, and then the buffer is taken to be heard once it has played out.
  std::optional<Instant> playback_time;
};

struct OutputCallbacks {
  // For every buffer, on the audio thread; answers false when the buffer could not be filled
  // (the audio system then plays silence). Must not block.
  std::function<bool(const OutputBuffer& buffer)> on_buffer;
  // For a stream error. Any thread; must not block.
  std::function<void(std::string_view text)> on_error;
};

// An output stream has the same handle as an input stream: play, pause, close, and no callback
// once close has returned.
using OutputStream = InputStream;

struct AudioBackend {
  // Every device of the system, recording or not, in the system's order.
  std::function<std::expected<std::vector<AudioDevice>, AudioSystemError>()> list_devices;
  // The system's default input device; absent when there is none or it cannot be read.
  std::function<std::optional<AudioDevice>()> default_input_device;
  // The configuration the device records at by default; the error is the system's text.
  std::function<Result<StreamConfig>(const AudioDevice& device)> default_input_config;
  // Builds a paused input stream; the error is the system's text.
  std::function<Result<InputStream>(const AudioDevice& device, const StreamConfig& config, InputCallbacks callbacks)>
      build_input_stream;
  // The system's default output device, its default configuration and a paused output stream
  // on it. A backend without output leaves these empty.
  std::function<std::optional<AudioDevice>()> default_output_device;
  std::function<Result<StreamConfig>(const AudioDevice& device)> default_output_config;
  std::function<Result<OutputStream>(const AudioDevice& device, const StreamConfig& config, OutputCallbacks callbacks)>
      build_output_stream;
  // The input that carries what the default output plays (its monitor); absent when the system
  // keeps none or it cannot be read. It records like any input.
  std::function<std::optional<AudioDevice>()> default_loopback_device;
};

// The PulseAudio backend. It reaches the server named by PULSE_SERVER, else the user's default
// server, and never starts one.
AudioBackend pulse_audio_backend();

}  // namespace murmlet::platform
