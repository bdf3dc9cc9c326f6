/*
 * Checks how microphone input becomes mono float audio, from raw sample bytes through opening a
 * device to timed chunks on a channel, and how WAV files stand in as test audio. The opening tests
 * build a MicrophoneStreamRequest on a FakeAudioSystem, open it, then feed buffers or errors into
 * the fake stream and look at the channel and the shared capture cells. A stream that opens is
 * handed to release_capture_stream before its test ends. The fixture keeps the test-audio
 * variables unset, so that requests reach the fake device.
 */
#include "audio/microphone_stream.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

#include "support/fake_audio_backend.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;
using testing::FakeAudioSystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WavEncoding;

// Copies the samples in the machine's own byte order, the way a device buffer holds them. T must
// be trivially copyable.
template <class T>
std::vector<std::byte> sample_bytes_of(const std::vector<T>& samples) {
  std::vector<std::byte> bytes(samples.size() * sizeof(T));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

TEST(MicrophoneSamples, ConvertsEachSupportedFormatAndMixesToMono) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    SampleFormat format;
    std::uint16_t channels;
    std::vector<std::byte> bytes;
    std::vector<float> expected;
  };
  // Integers are divided by half their range: 32767 / 32768 for I16, 2^30 / 2^31 = 0.5 for I32.
  // U16 is centred first, so 49152 gives (49152 - 32768) / 32768 = 0.5. A frame with one
  // non-finite channel becomes 0 as a whole; dropping only the bad channel would leave part of the
  // 0.5 beside it. In the last case 16384 has no partner, so the incomplete frame is left out.
  const std::vector<Case> cases = {
      {"I16 opposite halves cancel", SampleFormat::I16, 2, sample_bytes_of<std::int16_t>({16384, -16384}), {0.0f}},
      {"I16 near full scale",
       SampleFormat::I16,
       2,
       sample_bytes_of<std::int16_t>({32767, 32767}),
       {32767.0f / 32768.0f}},
      {"I16 lowest", SampleFormat::I16, 1, sample_bytes_of<std::int16_t>({-32768}), {-1.0f}},
      {"I32", SampleFormat::I32, 1, sample_bytes_of<std::int32_t>({1 << 30, -(1 << 29)}), {0.5f, -0.25f}},
      {"U16 middle is silence",
       SampleFormat::U16,
       1,
       sample_bytes_of<std::uint16_t>({32768, 0, 49152}),
       {0.0f, -1.0f, 0.5f}},
      {"F32 as it is, clamped",
       SampleFormat::F32,
       1,
       sample_bytes_of<float>({0.25f, 2.0f, -3.0f}),
       {0.25f, 1.0f, -1.0f}},
      {"F32 infinite frame", SampleFormat::F32, 2, sample_bytes_of<float>({kInfinity, 0.5f}), {0.0f}},
      {"F32 not-a-number frame", SampleFormat::F32, 2, sample_bytes_of<float>({std::nanf(""), 0.5f}), {0.0f}},
      {"F64 to the nearest float", SampleFormat::F64, 1, sample_bytes_of<double>({0.1}), {0.1f}},
      {"odd sample count on stereo", SampleFormat::I16, 2, sample_bytes_of<std::int16_t>({8192, 8192, 16384}), {0.25f}},
  };
  // The sizes must match before the loop, since it indexes the expected values by the result's
  // length.
  for (const Case& c : cases) {
    std::vector<float> mono = downmix_to_mono(c.bytes, c.format, c.channels);
    ASSERT_EQ(mono.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.expected[i]) << c.name << " " << i;
  }
}

TEST(MicrophoneSamples, RefusesFormatsOutsideTheListedFive) {
  // Together the two loops cover ten formats. Those refused here are also the ones that make an
  // opening fail with the "Unsupported microphone sample format" text.
  for (SampleFormat format :
       {SampleFormat::I16, SampleFormat::I32, SampleFormat::U16, SampleFormat::F32, SampleFormat::F64}) {
    EXPECT_TRUE(is_capture_format_supported(format)) << platform::sample_format_name(format);
  }
  for (SampleFormat format :
       {SampleFormat::I8, SampleFormat::I64, SampleFormat::U8, SampleFormat::U32, SampleFormat::U64}) {
    EXPECT_FALSE(is_capture_format_supported(format)) << platform::sample_format_name(format);
  }
}

// A request as the owner makes it, on the fake audio system, with the test override unset.
class MicrophoneOpening : public ::testing::Test {
 protected:
  // Shared with the backend of each request, so a test can change devices, configurations and
  // errors between two openings.
  std::shared_ptr<FakeAudioSystem> system = std::make_shared<FakeAudioSystem>();
  // A null value unsets the variable; an empty one sets it to an empty string, which
  // AnEmptyTestAudioVariableUsesTheDevice relies on.
  ScopedEnv no_test_audio{"MURMLET_TEST_AUDIO", nullptr};
  ScopedEnv no_legacy_test_audio{"LANTERNWICK_TEST_AUDIO", nullptr};
  // The fixture keeps both ends. Requests copy the sender, so every stream of a test reports into
  // this one receiver.
  std::pair<Sender<CaptureEvent>, Receiver<CaptureEvent>> channel = make_bounded_channel<CaptureEvent>(64);

  // Each call makes fresh cells, so an error or stop flag of one opening cannot leak into the
  // next. Only the channel and the fake system are common to all requests. The start instant is
  // taken here and is the zero point for the times of the chunks.
  MicrophoneStreamRequest request(std::optional<std::string> microphone) {
    return MicrophoneStreamRequest{
        .microphone = std::move(microphone),
        .cells =
            CaptureCells{
                .events = channel.first,
                .error = std::make_shared<std::atomic<std::uint32_t>>(0),
                .trailing_gap = std::make_shared<TrailingGapCell>(),
                .level = std::make_shared<std::atomic<std::uint32_t>>(0),
                .stop_flag = std::make_shared<std::atomic<bool>>(false),
                .shared = std::make_shared<CaptureShared>(),
                .start = now(system_clock()),
            },
        .capture_number = 0,
        .mode = CaptureMode::Standard,
        .backend = testing::fake_audio_backend(system),
    };
  }

  // Gives the error text, or "opened" after releasing the stream, so a case compares one string
  // for either outcome.
  std::string open_error(std::optional<std::string> microphone) {
    Result<MicrophoneStream> stream = open_microphone_stream(request(std::move(microphone)));
    if (stream) {
      release_capture_stream(std::move(*stream));
      return "opened";
    }
    return stream.error().message;
  }
};

TEST_F(MicrophoneOpening, ChoosesANamedDeviceByItsExactNameElseTheDefaultInput) {
  // Placed first, so the search by name has to pass over a device without a name instead of
  // failing on it.
  system->devices.push_back(platform::AudioDevice{"nameless", std::nullopt, 2});
  testing::add_fake_input(*system, "Built-in Microphone", {1, 48'000, SampleFormat::F32});
  testing::add_fake_input(*system, "USB Mic", {2, 44'100, SampleFormat::I16});
  system->default_input_id = "id:Built-in Microphone";

  struct Case {
    const char* name;
    std::optional<std::string> microphone;
    std::string device_id;
  };
  const std::vector<Case> cases = {
      {"named", "USB Mic", "id:USB Mic"},
      {"absent means the default", std::nullopt, "id:Built-in Microphone"},
      {"empty means the default", "", "id:Built-in Microphone"},
  };
  // Each successful opening adds one fake stream, so the case index is also the index of the
  // stream it built.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Result<MicrophoneStream> stream = open_microphone_stream(request(cases[i].microphone));
    ASSERT_TRUE(stream) << cases[i].name << ": " << stream.error().message;
    auto built = testing::wait_for_fake_stream(*system, i);
    EXPECT_EQ(built->device.id, cases[i].device_id) << cases[i].name;
    release_capture_stream(std::move(*stream));
    // Releasing the owner's handle must close the device stream, or the microphone would stay in
    // use.
    EXPECT_TRUE(testing::is_fake_stream_closed(*built));
  }
  // Stream 0 belongs to the "named" case, so these are the values of USB Mic and not those of the
  // default input.
  EXPECT_EQ(system->streams[0]->config.sample_rate, 44'100u);
  EXPECT_EQ(system->streams[0]->config.channels, 2u);

  // No fallback: a name that matches nothing fails although a default input exists.
  EXPECT_EQ(open_error("usb mic"), "The selected microphone is unavailable: usb mic");
}

TEST_F(MicrophoneOpening, ReportsEachFailureOfTheOpeningWithItsSentence) {
  testing::add_fake_input(*system, "Mic", {1, 16'000, SampleFormat::I16});
  system->devices.push_back(platform::AudioDevice{"id:Speakers", "Speakers", 0});  // no input channels

  // "Mic" exists, but no default input is set, and a request without a name does not fall back to
  // the first device.
  EXPECT_EQ(open_error(std::nullopt),
            "No microphone is available. Check microphone permission and the selected input.");
  // The device is found by its name, so the text differs from the one for an unknown name.
  EXPECT_EQ(open_error("Speakers"), "Cannot open microphone: The device has no input stream.");

  system->list_error_code = 42;
  EXPECT_EQ(open_error("Mic"), "A backend-specific error has occurred: 42");
  // Cleared so that the next cases get past the device listing and fail on their configuration.
  system->list_error_code.reset();

  struct Case {
    StreamConfig config;
    std::string text;
  };
  // The first two rows use a supported sample format, so only the zero channel count or the zero
  // rate can be the reason.
  const std::vector<Case> cases = {
      {{0, 16'000, SampleFormat::I16}, "The microphone returned an invalid audio format."},
      {{1, 0, SampleFormat::I16}, "The microphone returned an invalid audio format."},
      {{1, 16'000, SampleFormat::U8}, "Unsupported microphone sample format: U8"},
      {{1, 16'000, SampleFormat::I8}, "Unsupported microphone sample format: I8"},
      {{1, 16'000, SampleFormat::I64}, "Unsupported microphone sample format: I64"},
      {{1, 16'000, SampleFormat::U32}, "Unsupported microphone sample format: U32"},
      {{1, 16'000, SampleFormat::U64}, "Unsupported microphone sample format: U64"},
  };
  for (const Case& c : cases) {
    // Replaces the configuration from add_fake_input or from the case before; a plain insert would
    // keep the old one.
    system->configs.insert_or_assign("id:Mic", Result<StreamConfig>(c.config));
    EXPECT_EQ(open_error("Mic"), c.text);
  }
  // A valid configuration again, so the opening gets as far as building the stream and fails
  // there.
  system->configs.insert_or_assign("id:Mic", Result<StreamConfig>(StreamConfig{1, 16'000, SampleFormat::I16}));
  system->build_error = "The audio unit could not be made.";
  EXPECT_EQ(open_error("Mic"), "The audio unit could not be made.");
  // None of the failures above left a stream behind.
  EXPECT_TRUE(system->streams.empty());
}

TEST_F(MicrophoneOpening, AnEmptyTestAudioVariableUsesTheDevice) {
  // Overrides the fixture's unset variable for this test only, and is destroyed before the
  // fixture's own ScopedEnv.
  ScopedEnv empty{"MURMLET_TEST_AUDIO", ""};
  testing::add_fake_input(*system, "Mic", {1, 16'000, SampleFormat::I16});
  system->default_input_id = "id:Mic";
  EXPECT_EQ(open_error(std::nullopt), "opened");
  EXPECT_EQ(system->streams.size(), 1u);
}

TEST_F(MicrophoneOpening, TurnsEachBufferIntoATimedMonoChunk) {
  testing::add_fake_input(*system, "Mic", {2, 16'000, SampleFormat::I16});
  MicrophoneStreamRequest opened_request = request("Mic");
  // Copying the cells copies their shared pointers, so the test sees the same atomics that the
  // stream writes to.
  auto cells = opened_request.cells;
  Result<MicrophoneStream> stream = open_microphone_stream(opened_request);
  ASSERT_TRUE(stream) << stream.error().message;
  // The stream is started before any buffer is delivered; opening alone is a separate step.
  ASSERT_TRUE(start_microphone_stream(*stream));
  auto built = testing::wait_for_fake_stream(*system, 0);

  // Two buffers of 160 stereo frames, the second captured 10 ms after the first.
  std::vector<std::int16_t> frames(320, 8192);
  // Lies after the capture's start, so the chunk gets a positive time. At 16,000 Hz the 160 frames
  // of a buffer last 10 ms, so the second buffer follows without a gap.
  Instant first = cells.start + std::chrono::milliseconds(30);
  ASSERT_TRUE(testing::deliver_fake_input(*built, sample_bytes_of(frames), first));
  ASSERT_TRUE(testing::deliver_fake_input(*built, sample_bytes_of(frames), first + std::chrono::milliseconds(10)));
  // try_recv does not wait, so each chunk must already be in the channel when the delivery
  // returns.
  auto one = channel.second.try_recv();
  auto two = channel.second.try_recv();
  ASSERT_TRUE(one && two);
  // std::get throws if the event is of another kind, which fails the test.
  const auto& chunk_one = std::get<CaptureChunk>(*one);
  const auto& chunk_two = std::get<CaptureChunk>(*two);
  // Both channels hold 8192, and 8192 / 32768 = 0.25. The 320 interleaved samples become 160 mono
  // ones.
  EXPECT_EQ(chunk_one.samples, std::vector<float>(160, 0.25f));
  EXPECT_EQ(chunk_one.sample_rate, 16'000u);
  // A constant signal has the same peak and RMS, so 0.25 holds for either way of measuring the
  // level.
  EXPECT_FLOAT_EQ(chunk_one.level, 0.25f);
  // The second lies exactly 10 ms after the first on the capture's timeline.
  EXPECT_EQ(subtract_capture_times(chunk_two.start, chunk_one.start), (CaptureTime{0, 10'000'000}));
  // The rate is also published in the shared cell, where the owner can read it without receiving a
  // chunk.
  EXPECT_EQ(cells.shared->sample_rate.load(), 16'000u);

  // A buffer whose time cannot be placed is a stream error, and so is a reported one.
  ASSERT_TRUE(testing::deliver_fake_input(*built, sample_bytes_of(frames), std::nullopt));
  // The failure travels through the error cell and not through the channel, which the next check
  // finds empty.
  EXPECT_EQ(cells.error->load(), static_cast<std::uint32_t>(CaptureErrorCode::StreamError));
  EXPECT_FALSE(channel.second.try_recv().has_value());

  pause_microphone_stream(*stream);
  EXPECT_EQ(built->pause_calls, 1);
  release_capture_stream(std::move(*stream));
  EXPECT_TRUE(testing::is_fake_stream_closed(*built));
}

TEST_F(MicrophoneOpening, TheErrorCallbackSetsTheStreamError) {
  testing::add_fake_input(*system, "Mic", {1, 16'000, SampleFormat::F32});
  MicrophoneStreamRequest opened_request = request("Mic");
  // A second reference to the error cell, through which the test sees what the callback stores.
  auto error = opened_request.cells.error;
  Result<MicrophoneStream> stream = open_microphone_stream(opened_request);
  ASSERT_TRUE(stream);
  // The stream was never started, and its error is still recorded. Only the code is kept in the
  // cell, not the text.
  testing::fail_fake_stream(*testing::wait_for_fake_stream(*system, 0), "Entity killed");
  EXPECT_EQ(error->load(), static_cast<std::uint32_t>(CaptureErrorCode::StreamError));
  release_capture_stream(std::move(*stream));
}

TEST(TestAudio, ReadsWavFilesScaledByTheirBitsAndMixedToMono) {
  TempDir folder;
  struct Case {
    const char* name;
    WavEncoding encoding;
    std::uint16_t channels;
    std::vector<double> samples;
    std::vector<float> expected;
  };
  // Each stereo frame gives the mean of its two samples: (0.5 + 0.25) / 2 = 0.375 and (-1.0 + 0.0)
  // / 2 = -0.5. In the float case the mean of 1.5 and 1.5 exceeds full scale and is cut to 1.0,
  // while 0.2 and 0.4 give 0.3.
  const std::vector<Case> cases = {
      {"16-bit stereo", WavEncoding::Pcm16, 2, {0.5, 0.25, -1.0, 0.0}, {0.375f, -0.5f}},
      {"8-bit", WavEncoding::Pcm8, 1, {0.5, -1.0}, {0.5f, -1.0f}},
      {"24-bit", WavEncoding::Pcm24, 1, {0.125}, {0.125f}},
      {"32-bit", WavEncoding::Pcm32, 1, {-0.75}, {-0.75f}},
      {"float, clamped after mixing", WavEncoding::Float32, 2, {1.5, 1.5, 0.2, 0.4}, {1.0f, 0.3f}},
  };
  for (const Case& c : cases) {
    std::filesystem::path path = folder / (std::string(c.name) + ".wav");
    testing::write_wav_file(path, 22'050, c.channels, c.encoding, c.samples);
    Result<TestAudio> audio = read_test_audio(path);
    ASSERT_TRUE(audio) << c.name << ": " << audio.error().message;
    // The file's own rate is kept; reading does not resample.
    EXPECT_EQ(audio->sample_rate, 22'050u) << c.name;
    ASSERT_EQ(audio->samples.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // A tolerance is needed because 0.2 and 0.4 have no exact float value; the integer cases are
      // exact fractions.
      EXPECT_NEAR(audio->samples[i], c.expected[i], 1e-6) << c.name << " " << i;
    }
  }
}

TEST(TestAudio, NamesTheFileThatCannotBeOpened) {
  TempDir folder;
  std::filesystem::path missing = folder / "missing.wav";
  Result<TestAudio> audio = read_test_audio(missing);
  ASSERT_FALSE(audio);
  // Only the beginning is compared, since the part after the colon gives the cause.
  EXPECT_TRUE(audio.error().message.starts_with("Cannot open test audio " + missing.string() + ": "))
      << audio.error().message;
  // This file exists but is not a WAV, and it gets the same opening words as a missing one.
  std::filesystem::path text = folder / "notes.wav";
  testing::write_file(text, "not audio at all");
  audio = read_test_audio(text);
  ASSERT_FALSE(audio);
  EXPECT_TRUE(audio.error().message.starts_with("Cannot open test audio " + text.string() + ": "));
}

}  // namespace
}  // namespace murmlet
