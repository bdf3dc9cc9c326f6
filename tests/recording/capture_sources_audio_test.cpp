// System audio end to end on a real PulseAudio server (support/pulse_audio_server.h): a null
// sink is the default output, paplay plays a WAV file into it, and the system-audio source
// records what it plays from the sink's monitor.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_audio_tap.h"
#include "recording/capture_sources.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/pulse_audio_server.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

class SystemAudioOnPulseAudio : public testing::PulseAudioServerTest {
 protected:
  // A null sink discards what is played yet offers it on its monitor, so the test needs no sound
  // hardware.
  std::vector<std::string> server_modules() const override {
    return {"module-null-sink sink_name=murmlet_speakers sink_properties=device.description=Speakers"};
  }
};

TEST_F(SystemAudioOnPulseAudio, RecordsWhatTheDefaultOutputPlays) {
  std::optional<std::filesystem::path> paplay = testing::find_program("paplay");
  if (!paplay) GTEST_SKIP() << "paplay is not installed, so nothing can be played.";
  // One second of a 440 Hz sine at half of full scale, in stereo.
  constexpr std::uint32_t kRate = 44'100;
  std::vector<double> samples;
  for (std::uint32_t i = 0; i < kRate; ++i) {
    double value = 0.5 * std::sin(2.0 * 3.141592653589793 * 440.0 * i / kRate);
    // The value goes in twice because stereo samples are interleaved: 44,100 frames become 88,200
    // samples.
    samples.push_back(value);
    samples.push_back(value);
  }
  std::filesystem::path wav = folder / "tone.wav";
  testing::write_wav_file(wav, kRate, 2, testing::WavEncoding::Pcm16, samples);

  CaptureSourceEnvironment environment;
  platform::SystemAudioTapBackend real_tap = platform::loopback_tap_backend(platform::pulse_audio_backend());
  environment.permission_status = [real_tap] {
    return real_tap.interface_available() ? PermissionState::Ready : PermissionState::Unsupported;
  };
  ASSERT_EQ(environment.permission_status(), PermissionState::Ready) << "the null sink has no monitor";

  // The source gets this same instant as its start, which makes its chunk times comparable with
  // the times measured around paplay.
  Instant capture_start = now(system_clock());
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto [reply, replies] = make_bounded_channel<Result<MeetingCaptureSource>>(1);
  open_meeting_capture_source(
      MeetingSourceRequest{std::move(reply), std::nullopt, capture_start, stop_flag, CaptureSourceKind::System},
      environment);
  // The source was opened on this thread, so the reply already sits in the one-place channel and
  // needs no blocking receive.
  auto opened = replies.try_recv();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(*opened) << opened->error().message;
  MeetingCaptureSource source = std::move(**opened);

  // paplay returns once the file has played out; the source queues what it captured meanwhile.
  CaptureTime played_from = capture_elapsed(system_clock(), capture_start);
  auto played = testing::run_program(*paplay, {paplay->string(), wav.string()}, client_environment());
  ASSERT_EQ(played.exit_status, 0) << played.standard_error;
  CaptureTime played_until = capture_elapsed(system_clock(), capture_start);

  std::vector<float> heard;
  std::optional<CaptureTime> first_start;
  std::uint32_t rate = 0;
  bool ended = false;
  bool faulted = false;
  // The stop waits another 300 ms so that sound still on its way through the server reaches the
  // source before it closes.
  Instant stop_at = now(system_clock()) + 300ms;
  bool stop_requested = false;
  (void)testing::eventually(
      [&] {
        if (!stop_requested && now(system_clock()) >= stop_at) {
          request_source_stop(source);
          stop_requested = true;
        }
        // Each poll empties the queue. An empty optional only means nothing is queued now, while
        // the end event stops the loop for good.
        while (!ended) {
          std::optional<SourceEvent> event = next_source_event(source);
          if (!event) break;
          if (auto* audio = std::get_if<SourceAudio>(&*event)) {
            if (!first_start) first_start = audio->start;
            rate = audio->sample_rate;
            heard.insert(heard.end(), audio->samples.begin(), audio->samples.end());
          }
          // A fault is remembered across events, because the end that follows would otherwise hide
          // it.
          faulted = faulted || std::holds_alternative<SourceFault>(*event);
          ended = std::holds_alternative<SourceEnd>(*event);
        }
        return ended;
      },
      testing::kProcessWaitBound, 2ms);
  ASSERT_TRUE(ended) << "the source's end";
  EXPECT_FALSE(faulted);
  ASSERT_EQ(rate, kRate);
  ASSERT_TRUE(first_start);

  // The threshold is a tenth of the sine's peak, enough to skip the silence recorded before and
  // after the file.
  auto loud = [](float x) { return std::fabs(x) > 0.05f; };
  auto first = std::find_if(heard.begin(), heard.end(), loud);
  ASSERT_NE(first, heard.end()) << "nothing of the file was heard";
  // The base of the reverse iterator points one past the last loud sample, so last - first is a
  // sample count. One second of mono gives about 44,100; samples still in stereo would give two
  // seconds here.
  auto last = std::find_if(heard.rbegin(), heard.rend(), loud).base();
  double seconds = static_cast<double>(last - first) / kRate;
  EXPECT_NEAR(seconds, 1.0, 0.03);
  double energy = 0.0;
  for (auto it = first; it != last; ++it) energy += double{*it} * *it;
  // The root mean square of a sine is its peak divided by the square root of two, here about
  // 0.354. It would show a changed volume that the length check misses.
  EXPECT_NEAR(std::sqrt(energy / static_cast<double>(last - first)), 0.5 / std::sqrt(2.0), 0.02);

  // The sound is placed on the capture's timeline while paplay played it.
  std::uint64_t heard_at =
      capture_time_ns(*first_start) + static_cast<std::uint64_t>(first - heard.begin()) * 1'000'000'000 / kRate;
  // The first loud sample's offset is added to the first chunk's start: 4,410 samples at 44,100 Hz
  // add 100 ms. The lower bound allows 50 ms of timing error, the upper bound none.
  EXPECT_GE(heard_at + 50'000'000, capture_time_ns(played_from));
  EXPECT_LE(heard_at, capture_time_ns(played_until));
}

}  // namespace
}  // namespace murmlet
