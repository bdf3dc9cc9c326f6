// A meeting recorded and stopped from end to end with the real capture sources: a private
// PulseAudio server's null sink is the default output and its monitor the default input, so a
// tone played into the sink reaches both the microphone and the system audio; and a microphone
// fed by a WAV file through MURMLET_TEST_AUDIO, with no sound server at all.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "audio/saved_wav.h"
#include "features/recording/start_recording.h"
#include "features/recording/stop_recording.h"
#include "platform/system_audio_tap.h"
#include "support/eventually.h"
#include "support/fake_audio_backend.h"
#include "support/program_run.h"
#include "support/pulse_audio_server.h"
#include "support/running_recording.h"
#include "support/running_shell.h"
#include "support/scoped_env.h"
#include "support/startup_runtime.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

std::vector<double> tone(std::uint32_t rate, double seconds) {
  std::vector<double> samples;
  const auto count = static_cast<std::size_t>(rate * seconds);
  // The factors are multiplied as doubles from left to right, so dividing by the integer rate
  // loses nothing. At 44,100 Hz, one second gives 44,100 samples with a peak of 0.5.
  for (std::size_t i = 0; i < count; ++i) samples.push_back(0.5 * std::sin(2.0 * 3.141592653589793 * 440.0 * i / rate));
  return samples;
}

// The seconds of a 16-bit track whose samples are loud.
double loud_seconds(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(80);
  std::int16_t value = 0;
  std::uint64_t loud = 0;
  // Reads one sample at a time until the data ends. A file that cannot be opened simply yields 0,
  // so callers can poll the track while it is still being written.
  while (file.read(reinterpret_cast<char*>(&value), 2)) {
    // The limit is about a tenth of the tone's peak of some 16,384, so samples near a zero
    // crossing are not counted. That leaves about 0.94 of each second of tone, which is why the
    // tests ask for 0.9 and not 1.0.
    if (std::abs(static_cast<int>(value)) > 1'600) ++loud;
  }
  return static_cast<double>(loud) / kTrackSampleRate;
}

// The three tracks' lengths in samples, each a valid meeting WAV file.
std::vector<std::uint64_t> track_lengths(const MeetingAudioPaths& paths) {
  std::vector<std::uint64_t> lengths;
  for (const fs::path& path : {paths.mixed, paths.microphone, paths.system}) {
    auto layout = open_meeting_wav(path);
    EXPECT_TRUE(layout) << path << ": " << (layout ? "" : layout.error().message);
    // Two bytes make one sample. A file that does not open is reported above and still adds a 0,
    // so the order mixed, microphone, system holds for the caller.
    lengths.push_back(layout ? layout->data_length / 2 : 0);
  }
  return lengths;
}

// Wraps the real opener, counting the sources it delivered.
SourceOpenerCall counting_opener(SourceOpenerCall real, std::shared_ptr<std::atomic<int>> opened) {
  return [real = std::move(real), opened](SourceOpenRequest request) {
    auto [answer, answers] = make_bounded_channel<Result<CaptureHandle>>(1);
    // The caller's sender has to be moved out before the request gets the local one, or the answer
    // could no longer be passed on.
    Sender<Result<CaptureHandle>> forward = std::move(request.answer);
    request.answer = std::move(answer);
    real(std::move(request));
    // Does not wait, so it relies on the real opener having answered before it returned. Without
    // an answer nothing is counted or forwarded.
    auto delivered = answers.try_recv();
    if (!delivered) return;
    // A failed open is passed on like any other answer but does not raise the count.
    if (*delivered) ++*opened;
    (void)forward.try_send(std::move(*delivered));
  };
}

Settings recording_settings(std::string source) {
  Settings settings = testing::finished_setup_settings();
  settings.meeting_consent_acknowledged = true;
  // Must equal the source later given to the start, which refuses one that differs from the
  // setting.
  settings.meeting_source = std::move(source);
  return settings;
}

// Starts the recording as the start command does, keeping its handle and paths for the test.
void start_through_the_command(const std::shared_ptr<Runtime>& runtime, testing::RunningShell& shell,
                               testing::RunningRecording& recording, std::string_view source,
                               RecorderStartSeams seams) {
  // ASSERT macros leave a function with a plain return, so this helper returns void and hands its
  // results back through `recording`.
  Result<MeetingDetail> started = start_meeting_recording(runtime, shell.app(), "Design review", source,
                                                          StartRecordingSeams{.recorder = std::move(seams)});
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(started->status, "recording");
  recording.meeting_id = started->id;
  recording.paths = meeting_audio_paths(runtime->store, started->id).value();
  // Copies the pointer and leaves the slot filled, because the stop still has to find the running
  // recording there.
  recording.handle = *lock(runtime->meeting_recording).value();
  ASSERT_NE(recording.handle, nullptr);
}

class MeetingStopOnPulseAudio : public testing::PulseAudioServerTest {
 protected:
  std::vector<std::string> server_modules() const override {
    // A null sink discards what is played into it, while its monitor offers the same sound as an
    // input, so no sound hardware is needed.
    return {"module-null-sink sink_name=murmlet_speakers sink_properties=device.description=Speakers"};
  }
};

TEST_F(MeetingStopOnPulseAudio, ABothRecordingEndsReadyWithThreeEqualTracks) {
  std::optional<fs::path> paplay = testing::find_program("paplay");
  if (!paplay) GTEST_SKIP() << "paplay is not installed, so nothing can be played.";
  const fs::path wav = folder / "tone.wav";
  testing::write_wav_file(wav, 44'100, 1, testing::WavEncoding::Pcm16, tone(44'100, 1.0));

  CaptureSourceEnvironment environment;
  platform::SystemAudioTapBackend real_tap = platform::loopback_tap_backend(platform::pulse_audio_backend());
  environment.permission_status = [real_tap] {
    return real_tap.interface_available() ? PermissionState::Ready : PermissionState::Unsupported;
  };
  ASSERT_EQ(environment.permission_status(), PermissionState::Ready) << "the null sink has no monitor";
  auto opened = std::make_shared<std::atomic<int>>(0);
  RecorderStartSeams seams;
  seams.opener = counting_opener(capture_source_opener(environment), opened);
  // The recorder and the source opener get the same permission check, so they cannot disagree on
  // whether system audio is available.
  seams.permission_status = environment.permission_status;

  testing::TempDir data;
  auto runtime = testing::startup_runtime_in(data, recording_settings("both"));
  testing::RunningShell shell;
  testing::RunningRecording recording;
  start_through_the_command(runtime, shell, recording, "both", std::move(seams));
  // Playing has to wait for both sources. Sound played before they are open would be missing from
  // the tracks, and a tone of one second leaves little to spare above 0.9.
  ASSERT_TRUE(testing::eventually([&] { return opened->load() == 2; }, testing::kProcessWaitBound))
      << "both sources open";
  // The client environment points the player at the private server and not at the one of the
  // user's session.
  auto played = testing::run_program(*paplay, {paplay->string(), wav.string()}, client_environment());
  EXPECT_EQ(played.exit_status, 0) << played.standard_error;
  // Mixing runs 0.75 s behind real time: wait until the tone has reached the system track.
  ASSERT_TRUE(
      testing::eventually([&] { return loud_seconds(recording.paths.system) > 0.9; }, testing::kProcessWaitBound))
      << "the tone on the system track";

  Result<MeetingDetail> stopped = stop_meeting_recording(runtime, shell.app(), AutomaticTranscription::Off);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->status, "ready");
  const std::vector<std::uint64_t> lengths = track_lengths(recording.paths);
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[0], lengths[1]);
  EXPECT_EQ(lengths[0], lengths[2]);
  EXPECT_GT(loud_seconds(recording.paths.system), 0.9) << "the system track holds the tone";
  // The reported duration must come from the samples written, the mixed track's length divided by
  // the track rate, and not from elapsed time.
  EXPECT_NEAR(stopped->duration_seconds, static_cast<double>(lengths[0]) / kTrackSampleRate, 1e-6);
  EXPECT_TRUE(stopped->has_audio);
  // Loads the record again, so that the stored status is checked as well as the answer of the
  // stop.
  EXPECT_EQ(load_meeting_record(runtime->meetings, recording.meeting_id).value().detail.status, "ready");
}

TEST(MeetingStopWithTestAudio, AMicrophoneRecordingNeedsNoSoundServer) {
  testing::TempDir data;
  const fs::path wav = data / "speech.wav";
  // Makes 30 s × 48,000 = 1,440,000 samples, far more than the half second of loud sound that the
  // test waits for.
  testing::write_wav_file(wav, 48'000, 1, testing::WavEncoding::Pcm16, tone(48'000, 30.0));
  testing::ScopedEnv test_audio{"MURMLET_TEST_AUDIO", wav.c_str()};
  auto system = std::make_shared<testing::FakeAudioSystem>();  // no devices at all: none may be touched
  CaptureSourceEnvironment environment;
  environment.microphone = CaptureEnvironment{testing::fake_audio_backend(system), system_clock()};
  RecorderStartSeams seams;
  seams.opener = capture_source_opener(environment);

  auto runtime = testing::startup_runtime_in(data, recording_settings("microphone"));
  testing::RunningShell shell;
  testing::RunningRecording recording;
  start_through_the_command(runtime, shell, recording, "microphone", std::move(seams));
  ASSERT_TRUE(
      testing::eventually([&] { return loud_seconds(recording.paths.microphone) > 0.5; }, testing::kProcessWaitBound))
      << "the played file on the microphone track";

  Result<MeetingDetail> stopped = stop_meeting_recording(runtime, shell.app(), AutomaticTranscription::Off);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->status, "ready");
  const std::vector<std::uint64_t> lengths = track_lengths(recording.paths);
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[0], lengths[1]);
  // The track of the source that is not recorded is as long as the others but holds only quiet
  // samples, so the three files stay aligned.
  EXPECT_EQ(lengths[0], lengths[2]);
  EXPECT_EQ(loud_seconds(recording.paths.system), 0.0) << "nothing records the system audio";
  EXPECT_NEAR(stopped->duration_seconds, static_cast<double>(lengths[0]) / kTrackSampleRate, 1e-6);
}

}  // namespace
}  // namespace murmlet
