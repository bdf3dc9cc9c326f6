// The recorder on a real PulseAudio server (support/pulse_audio_server.h), with the real capture
// sources: a null sink is the default output and its monitor the default input, so while paplay
// plays a tone into the sink both the microphone and the system audio hear it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "audio/saved_wav.h"
#include "base/threads.h"
#include "platform/system_audio_tap.h"
#include "recording/recorder.h"
#include "recording/scripted_capture.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/pulse_audio_server.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// The null sink's only input is what the tests play into it, so its monitor hears nothing else.
// Without this module there is no monitor to record, and the permission check at the start of the
// test fails.
class RecorderOnPulseAudio : public testing::PulseAudioServerTest {
 protected:
  std::vector<std::string> server_modules() const override {
    return {"module-null-sink sink_name=murmlet_speakers sink_properties=device.description=Speakers"};
  }
};

// The root mean square of the loud part of a 16-bit track, and how long that part lasts.
struct Loudness {
  double rms = 0.0;
  double seconds = 0.0;
};

// Reads the file without going through its header, so it also works on a track that is still being
// written, as the polling below needs. A file that is missing, shorter than its header or quiet
// throughout gives zeros, which the polling takes as "not yet".
Loudness loud_part(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // The WAV header takes 80 bytes; reading it as samples would put false loud values at the front.
  file.seekg(80);
  std::vector<float> samples;
  std::int16_t value = 0;
  while (file.read(reinterpret_cast<char*>(&value), 2)) samples.push_back(static_cast<float>(value) / 32767.0F);
  // The threshold only finds the two ends. A sine crosses zero all the time, so the quiet samples
  // between the ends must still count towards the energy and the length.
  auto loud = [](float x) { return std::fabs(x) > 0.05F; };
  auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return {};
  // The reverse search ends on the last loud sample, and base() turns that into the position just
  // after it, so first to last is a half-open range holding at least one sample and the division
  // below never meets a zero count.
  auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  double energy = 0.0;
  for (auto it = first; it != last; ++it) energy += double{*it} * *it;
  const auto count = static_cast<double>(last - first);
  return {std::sqrt(energy / count), count / kTrackSampleRate};
}

TEST_F(RecorderOnPulseAudio, RecordsBothSourcesIntoThreeTracksOfOneLength) {
  std::optional<std::filesystem::path> paplay = testing::find_program("paplay");
  if (!paplay) GTEST_SKIP() << "paplay is not installed, so nothing can be played.";
  constexpr std::uint32_t kRate = 44'100;
  std::vector<double> samples;
  // One second of a 440 Hz sine with amplitude 0.5, so the expected root mean square is 0.5 / √2,
  // about 0.354.
  for (std::uint32_t i = 0; i < kRate; ++i)
    samples.push_back(0.5 * std::sin(2.0 * 3.141592653589793 * 440.0 * i / kRate));
  const std::filesystem::path wav = folder / "tone.wav";
  testing::write_wav_file(wav, kRate, 1, testing::WavEncoding::Pcm16, samples);

  CaptureSourceEnvironment environment;
  platform::SystemAudioTapBackend real_tap = platform::loopback_tap_backend(platform::pulse_audio_backend());
  environment.permission_status = [real_tap] {
    return real_tap.interface_available() ? PermissionState::Ready : PermissionState::Unsupported;
  };
  ASSERT_EQ(environment.permission_status(), PermissionState::Ready) << "the null sink has no monitor";

  const std::filesystem::path tracks = folder / "meetings";
  std::filesystem::create_directories(tracks);
  RecorderInputs inputs;
  inputs.mixer = testing::make_track_mixer(tracks, RecorderMode::Both);
  inputs.permission_status = environment.permission_status;
  // The real opener, counting the sources it delivered, so that the tone plays only once both
  // capture it.
  auto opened = std::make_shared<std::atomic<int>>(0);
  // The recorder's own sender has to be taken out of the request before a local one replaces it.
  // Looking for the answer with try_recv directly after the call counts on the real opener
  // answering before it returns.
  inputs.opener = [real = capture_source_opener(environment), opened](SourceOpenRequest request) {
    auto [answer, answers] = make_bounded_channel<Result<CaptureHandle>>(1);
    Sender<Result<CaptureHandle>> forward = std::move(request.answer);
    request.answer = std::move(answer);
    real(std::move(request));
    auto delivered = answers.try_recv();
    if (!delivered) return;
    // Only successful opens are counted, so a failed attempt cannot make the test play the tone
    // too early.
    if (*delivered) ++*opened;
    (void)forward.try_send(std::move(*delivered));
  };
  testing::TraceSink traces;
  inputs.trace = traces.sink();
  auto [ready, readiness] = make_bounded_channel<Result<void>>(1);
  auto [done, results] = make_bounded_channel<RecorderResult>(1);
  inputs.readiness.emplace(std::move(ready));
  inputs.result.emplace(std::move(done));
  // These shared pointers are copied out first because inputs is moved into the recorder thread
  // just below.
  auto stop = inputs.stop;
  auto levels = inputs.mixer.source_levels;
  auto status = inputs.status;
  auto thread = spawn_sized_named_thread(
      std::string(kRecorderThreadName), [inputs = std::move(inputs)]() mutable { run_recorder(std::move(inputs)); },
      kRecorderThreadStackBytes);
  ASSERT_TRUE(thread) << thread.error().message;
  auto readied = readiness.recv();
  ASSERT_TRUE(readied && *readied);

  ASSERT_TRUE(testing::eventually([&] { return opened->load() == 2; }, testing::kProcessWaitBound))
      << "both sources open";
  auto played = testing::run_program(*paplay, {paplay->string(), wav.string()}, client_environment());
  EXPECT_EQ(played.exit_status, 0) << played.standard_error;
  // Mixing runs 0.75 s behind: wait until the tone has reached both source tracks.
  EXPECT_TRUE(testing::eventually(
      [&] {
        // 0.9 s is the lower edge of the length checked at the end. Stopping sooner could cut off
        // the tone, since the mixer still holds its last part when paplay exits.
        return loud_part(testing::microphone_track_path(tracks)).seconds > 0.9 &&
               loud_part(testing::system_track_path(tracks)).seconds > 0.9;
      },
      testing::kProcessWaitBound))
      << "the tone on both source tracks";
  stop->store(true);
  auto result = results.recv();
  join_unless_current(*thread);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_EQ(levels->microphone.load(), 0.0F) << "the levels are cleared at the end";

  std::vector<std::uint64_t> lengths;
  for (const auto& path : {testing::mixed_track_path(tracks), testing::microphone_track_path(tracks),
                           testing::system_track_path(tracks)}) {
    auto layout = open_meeting_wav(path);
    ASSERT_TRUE(layout) << path << ": " << layout.error().message;
    // Each sample takes two bytes.
    lengths.push_back(layout->data_length / 2);
  }
  EXPECT_EQ(lengths[0], lengths[1]);
  EXPECT_EQ(lengths[0], lengths[2]);
  EXPECT_NEAR((*result)->duration, static_cast<double>(lengths[0]) / kTrackSampleRate, 1e-9);
  for (const auto& path : {testing::microphone_track_path(tracks), testing::system_track_path(tracks)}) {
    Loudness tone = loud_part(path);
    EXPECT_NEAR(tone.seconds, 1.0, 0.1) << path;
    // The played level must come back unchanged through both sources, about 0.354 within 0.05.
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.05) << path;
  }
  // One attempt for each source means that neither was lost and reopened during the tone, so the
  // lengths above come from unbroken captures.
  EXPECT_EQ(traces.count("microphone-reopen-attempt"), 1u);
  EXPECT_EQ(traces.count("system-audio-restart"), 1u);
  EXPECT_EQ((**lock(*status)).final_issues, (*result)->issues);
}

}  // namespace
}  // namespace murmlet
