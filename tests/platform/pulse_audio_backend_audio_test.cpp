// The PulseAudio backend against a real server of its own (support/pulse_audio_server.h).
// The server has two null sinks: "Tone", into which a 440 Hz sine plays, and "Quiet"; their
// monitors are the inputs recorded here, the tone's being the default input. Where no server can be started, the tests are
// skipped and say why.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/microphone_capture.h"
#include "platform/audio_backend.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/pulse_audio_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using testing::find_program;

constexpr const char* kToneName = "Monitor of Tone";
constexpr const char* kQuietName = "Monitor of Quiet";

class PulseAudioServer : public testing::PulseAudioServerTest {
 protected:
  std::vector<std::string> server_modules() const override {
    return {
        "module-null-sink sink_name=murmlet_tone sink_properties=device.description=Tone",
        "module-sine sink=murmlet_tone frequency=440",
        "module-null-sink sink_name=murmlet_quiet sink_properties=device.description=Quiet",
    };
  }
};

struct Recording {
  std::vector<CaptureChunk> chunks;
  std::vector<std::string> failures;
  bool ended = false;
};

Recording record(Receiver<CaptureEvent>& receiver, std::size_t limit = SIZE_MAX) {
  Recording recording;
  while (recording.chunks.size() < limit) {
    // A chunk comes every few milliseconds; a loaded machine may hold the server back much longer.
    auto event = receiver.recv_until(system_clock(), now(system_clock()) + testing::kProcessWaitBound);
    if (!event) break;
    if (auto* chunk = std::get_if<CaptureChunk>(&*event)) recording.chunks.push_back(std::move(*chunk));
    if (auto* failure = std::get_if<CaptureFailure>(&*event)) recording.failures.push_back(failure->text);
    if (std::holds_alternative<CaptureEnd>(*event)) {
      recording.ended = true;
      break;
    }
  }
  return recording;
}

TEST_F(PulseAudioServer, ListsSourcesAndSinksWithTheirInputConfigurations) {
  platform::AudioBackend backend = platform::pulse_audio_backend();
  auto devices = backend.list_devices();
  ASSERT_TRUE(devices) << devices.error().text;
  auto named = [&](const std::string& name) -> std::optional<platform::AudioDevice> {
    auto found = std::ranges::find_if(*devices, [&](const auto& device) { return device.name == name; });
    if (found == devices->end()) return std::nullopt;
    return *found;
  };
  auto tone = named(kToneName);
  auto sink = named("Tone");
  ASSERT_TRUE(tone && named(kQuietName) && sink);
  EXPECT_EQ(tone->input_channels, 2u);
  EXPECT_EQ(sink->input_channels, 0u);

  auto default_input = backend.default_input_device();
  ASSERT_TRUE(default_input);
  EXPECT_EQ(default_input->name, kToneName);

  auto config = backend.default_input_config(*tone);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->format, SampleFormat::I16);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->sample_rate, 44'100u);
  // An output records nothing: asking for its input configuration fails.
  EXPECT_FALSE(backend.default_input_config(*sink));
}

TEST_F(PulseAudioServer, RecordsTheDefaultInputInTimedChunksUntilTheStop) {
  Instant start = now(system_clock());
  auto capture = open_microphone_capture(std::nullopt, start);
  ASSERT_TRUE(capture) << capture.error().message;
  auto receiver = take_audio_receiver(*capture);
  Recording sound = record(*receiver, 50);
  ASSERT_EQ(sound.chunks.size(), 50u);
  for (std::size_t i = 1; i < sound.chunks.size(); ++i) {
    const CaptureChunk& previous = sound.chunks[i - 1];
    EXPECT_EQ(sound.chunks[i].sample_rate, 44'100u);
    // Gapless: each chunk starts where the one before ended (to the nanosecond of rounding).
    std::uint64_t expected_ns =
        capture_time_ns(add_capture_times(previous.start, frames_to_duration(previous.samples.size(), 44'100)));
    std::uint64_t start_ns = capture_time_ns(sound.chunks[i].start);
    EXPECT_LE(std::max(start_ns, expected_ns) - std::min(start_ns, expected_ns), 2u) << i;
  }
  // The tone is there: the root mean square of the later chunks together is well above silence.
  double energy = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 10; i < sound.chunks.size(); ++i) {
    for (float x : sound.chunks[i].samples) energy += double{x} * x;
    count += sound.chunks[i].samples.size();
  }
  EXPECT_GT(std::sqrt(energy / static_cast<double>(count)), 0.2);
  // No audio is placed later than the moment it was read, but for the few milliseconds by which
  // a timer-driven sink renders ahead.
  const CaptureChunk& last = sound.chunks.back();
  CaptureTime covered = add_capture_times(last.start, frames_to_duration(last.samples.size(), 44'100));
  EXPECT_LT(capture_time_ns(covered), capture_time_ns(capture_elapsed(system_clock(), start)) + 50'000'000);

  capture->stop_flag->store(true);
  Recording rest = record(*receiver);
  EXPECT_TRUE(rest.ended);
  EXPECT_TRUE(rest.failures.empty());
  capture->owner.join();
  // A steady tone never falls silent: post-roll runs to its 600 ms, of audio or, since the audio
  // of that moment comes a little later than the moment itself, of waiting.
  CaptureStopSummary summary = describe_microphone_stop_outcome(*capture->shared);
  EXPECT_TRUE(summary.post_roll_reason == "maximum" || summary.post_roll_reason == "wall_timeout")
      << summary.post_roll_reason;
  EXPECT_GT(summary.post_roll_frames, 0u);
  EXPECT_LE(summary.post_roll_frames, 26'460u);
}

TEST_F(PulseAudioServer, RecordsANamedDeviceAndEndsQuietOnItsSilence) {
  auto capture = open_microphone_capture(kQuietName, now(system_clock()));
  ASSERT_TRUE(capture) << capture.error().message;
  auto receiver = take_audio_receiver(*capture);
  Recording silence = record(*receiver, 30);
  ASSERT_EQ(silence.chunks.size(), 30u);
  EXPECT_EQ(silence.chunks.back().level, 0.0f);
  capture->stop_flag->store(true);
  EXPECT_TRUE(record(*receiver).ended);
  capture->owner.join();
  EXPECT_EQ(describe_microphone_stop_outcome(*capture->shared).post_roll_reason, "quiet");

  auto missing = open_microphone_capture("No Such Microphone", now(system_clock()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The selected microphone is unavailable: No Such Microphone");
}

TEST_F(PulseAudioServer, ReportsTheLossOfTheDeviceAsAFailure) {
  std::optional<std::filesystem::path> pactl = find_program("pactl");
  if (!pactl) GTEST_SKIP() << "pactl is not installed, so no device can be removed.";
  auto capture = open_microphone_capture(kQuietName, now(system_clock()));
  ASSERT_TRUE(capture) << capture.error().message;
  auto receiver = take_audio_receiver(*capture);
  ASSERT_EQ(record(*receiver, 10).chunks.size(), 10u);

  auto removed = testing::run_program(*pactl, {pactl->string(), "unload-module", "module-null-sink"});
  ASSERT_EQ(removed.exit_status, 0) << removed.standard_error;
  Recording rest = record(*receiver);
  EXPECT_TRUE(rest.ended);
  ASSERT_EQ(rest.failures.size(), 1u);
  EXPECT_EQ(rest.failures[0], kCaptureFailureText);
  capture->owner.join();
  EXPECT_EQ(capture->error->load(), static_cast<std::uint32_t>(CaptureErrorCode::StreamError));
  EXPECT_EQ(describe_microphone_stop_outcome(*capture->shared).post_roll_reason, "capture_error");
}

}  // namespace
}  // namespace murmlet
