#pragma once
// Opening a microphone stream on a capture's owner thread: the device choice, its default input
// configuration, the conversion of each buffer to a mono chunk with its timing, and the
// MURMLET_TEST_AUDIO player that plays a WAV file in real time in place of a device.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/audio.h"
#include "audio/capture_meter.h"
#include "base/clock.h"
#include "base/result.h"
#include "platform/audio_backend.h"

namespace murmlet {

// What the owner hands the opening.
struct MicrophoneStreamRequest {
  std::optional<std::string> microphone;  // a device name; absent or empty: the default input
  CaptureCells cells;
  std::uint64_t capture_number = 0;  // the session of the trace lines
  CaptureMode mode = CaptureMode::Standard;
  platform::AudioBackend backend;
  Clock clock = system_clock();
};

// The thread "test-audio" and the flags it obeys. Destroying the player stops its thread and
// waits for it.
struct TestAudioPlayer {
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  TestAudioPlayer() = default;
  TestAudioPlayer(TestAudioPlayer&&) noexcept = default;
  TestAudioPlayer& operator=(TestAudioPlayer&&) = delete;
  ~TestAudioPlayer() {
    if (!thread.joinable()) return;
    stop->store(true, std::memory_order_release);
    thread.join();
  }
};

// A device stream or the test player, with the meter it feeds. Released once, by its owner.
struct MicrophoneStream {
  std::variant<platform::InputStream, TestAudioPlayer> source;
  std::shared_ptr<CaptureState> meter;
};

// A WAV file mixed to mono.
struct TestAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// The test override when MURMLET_TEST_AUDIO is set and not empty, else the chosen device, as a
// built, not yet started stream; or the one-sentence reason.
Result<MicrophoneStream> open_microphone_stream(const MicrophoneStreamRequest& request);

// A device stream is played; the test player starts playing.
Result<void> start_microphone_stream(MicrophoneStream& stream);
// A device stream is paused (errors ignored); the test player pauses.
void pause_microphone_stream(MicrophoneStream& stream);
// Closes the stream (no callback runs afterwards) or ends the player's thread, then moves an
// unreported gap into the capture's trailing gap.
void release_capture_stream(MicrophoneStream stream);

// I16, I32, U16, F32 and F64 are captured; every other format is refused.
bool is_capture_format_supported(platform::SampleFormat format);

// Whole frames of `channels` interleaved samples (an incomplete last frame is ignored), each the
// mean of its converted samples, clamped to -1 … 1; a frame that is not finite becomes 0.
std::vector<float> downmix_to_mono(std::span<const std::byte> bytes, platform::SampleFormat format,
                                   std::uint16_t channels);

// Reads the whole file: integer samples of b bits scaled by 2^-(b-1), float samples as they are,
// mixed to mono.
Result<TestAudio> read_test_audio(const std::filesystem::path& path);

}  // namespace murmlet
