/*
 * Exercises microphone capture end to end against a fake audio system, with real threads and
 * mostly the real clock. The usual path is to start a feeder thread, open a capture, take its
 * receiver, read events, raise the stop flag, read on to the end event, join the owner thread and
 * then check the state the capture shares. Other tests make the opening fail or stall, fill the
 * event channel, compete for the meeting slot, or play a WAV file in place of a device. Trace
 * output is checked in a child process, because the log is installed once per process. Waits on
 * other threads are bounded, so a hang shows up as a failed expectation.
 */
#include "audio/microphone_capture.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <numbers>
#include <thread>
#include <vector>

#include "json/json.h"
#include "store/recognition_diagnostics.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/fake_audio_backend.h"
#include "support/program_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_observation.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using testing::FakeAudioSystem;
using testing::FakeInputStream;
using testing::ScopedEnv;

// At this rate a 10 ms buffer holds 160 frames, and the 1,920 post-roll frames expected below are
// 120 ms of audio.
constexpr std::uint32_t kCaptureRate = 16'000;

// A fake microphone that delivers 10 ms buffers in real time, as a device would, while its
// stream plays; it can speak, stay silent or stop delivering.
struct FakeMicrophone {
  // Silence still delivers buffers, filled with zeros, while Nothing delivers none. The difference
  // decides how a stopped capture ends: "quiet" after silent audio, "wall_timeout" when the frames
  // cease.
  enum class Sound { Speech, Silence, Nothing };

  // Shared with the backend that environment() makes and with the feeder thread, so tests can set
  // failures and inspect streams while a capture runs.
  std::shared_ptr<FakeAudioSystem> system = std::make_shared<FakeAudioSystem>();
  // Atomic because the test thread changes it while the feeder reads it.
  std::atomic<Sound> sound{Sound::Speech};
  std::atomic<bool> quit{false};
  std::atomic<int> silent_turns{0};  // turns of the feeder that delivered nothing
  std::thread feeder;
  // A file named in MURMLET_TEST_AUDIO is played instead of a device, so for the fixture's
  // lifetime neither variable may name one; otherwise these tests would not reach the fake system.
  ScopedEnv no_test_audio{"MURMLET_TEST_AUDIO", nullptr};
  ScopedEnv no_legacy_test_audio{"LANTERNWICK_TEST_AUDIO", nullptr};

  FakeMicrophone() {
    // The feeder sends raw bytes of mono floats, so the channel count and sample format here must
    // agree with what it builds.
    testing::add_fake_input(*system, "Desk Mic", {1, kCaptureRate, SampleFormat::F32});
    // Captures opened with no name resolve to this input.
    system->default_input_id = "id:Desk Mic";
  }
  // The flag has to be set before the join, or the feeder would run on for as long as the stream
  // stays open. The join itself is needed because the thread uses this object's members, and
  // destroying a joinable std::thread terminates the process. Tests without a feeder skip the
  // join.
  ~FakeMicrophone() {
    quit = true;
    if (feeder.joinable()) feeder.join();
  }

  CaptureEnvironment environment() const {
    return CaptureEnvironment{testing::fake_audio_backend(system), system_clock()};
  }

  // Feeds the stream with this index until it is closed. Each buffer is due 10 ms after the one
  // before it, counted from the first: as with a device, the audio keeps its rate when a loaded
  // machine holds the feeder back, and the buffers a late turn finds due come at once, each
  // stamped with the moment it was recorded.
  void feed_stream(std::size_t index) {
    // The thread waits for the stream to appear, so it can be started before the capture is
    // opened. Call this at most once per fixture: assigning over a thread that is still joinable
    // terminates the process.
    feeder = std::thread([this, index] {
      std::shared_ptr<FakeInputStream> stream = testing::wait_for_fake_stream(*system, index);
      std::uint64_t frame = 0;
      const auto origin = std::chrono::steady_clock::now();
      for (std::int64_t turn = 0; !quit && !testing::is_fake_stream_closed(*stream); ++turn) {
        // The due time comes from the turn number and not from the previous wake-up, so delays do
        // not add up. If turn 2 wakes at 47 ms instead of 20 ms, turns 3 and 4 (30 and 40 ms)
        // follow without sleeping, and turn 5 waits for 50 ms.
        const auto recorded = origin + turn * 10ms;
        std::this_thread::sleep_until(recorded);
        std::vector<float> samples(160, 0.0f);
        if (sound == Sound::Speech) {
          for (std::size_t i = 0; i < samples.size(); ++i) {
            // Counting from the running frame keeps the tone continuous across buffers. One buffer
            // holds 220 * 160 / 16,000 = 2.2 cycles, so restarting the phase in each would put a
            // jump at the joins.
            samples[i] =
                static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * (frame + i) / kCaptureRate));
          }
        }
        // The sound is loaded afresh here, so a switch to Nothing made while the samples were
        // being built still holds this buffer back.
        if (sound != Sound::Nothing) {
          auto bytes = std::as_bytes(std::span<const float>(samples));
          // The tone advances only past buffers the stream accepted; a refused one leaves the
          // phase where it was.
          if (testing::deliver_fake_input(*stream, bytes, recorded)) frame += samples.size();
        } else {
          // Lets a test wait until the feeder has really passed a turn without delivering, since a
          // buffer may still be under way when the sound is switched.
          ++silent_turns;
        }
      }
    });
  }
};

// What one call of read_events gathered. `ended` is true only if the end event itself was read,
// which sets a finished capture apart from a reached limit or a wait that ran out.
struct Received {
  std::vector<CaptureChunk> chunks;
  std::vector<std::string> failures;
  bool ended = false;
};

// Reads until the end or `limit` chunks.
Received read_events(Receiver<CaptureEvent>& receiver, std::size_t limit = SIZE_MAX) {
  Received received;
  // Only chunks count towards the limit; failures are collected along the way. Once the limit is
  // reached, later events stay in the receiver for the next call.
  while (received.chunks.size() < limit) {
    // The deadline is renewed for each event, so the bound applies to a single wait and not to the
    // whole read.
    auto event = receiver.recv_until(system_clock(), now(system_clock()) + testing::kThreadWaitBound);
    // No event leaves `ended` false, so callers that expect an end fail their check instead of
    // hanging.
    if (!event) break;
    if (auto* chunk = std::get_if<CaptureChunk>(&*event)) received.chunks.push_back(std::move(*chunk));
    if (auto* failure = std::get_if<CaptureFailure>(&*event)) received.failures.push_back(failure->text);
    if (std::holds_alternative<CaptureEnd>(*event)) {
      received.ended = true;
      break;
    }
  }
  return received;
}

// The tests call this after they have read the end event, when the capture has settled how it
// ended.
std::string outcome_of(const CaptureShared& shared) { return std::string(post_roll_reason(shared.outcome.load())); }

TEST(MicrophoneCapture, GivesAHandleOnceAudioFlowsAndEndsQuietAfterAStop) {
  FakeMicrophone microphone;
  microphone.feed_stream(0);
  auto capture = open_microphone_capture(std::nullopt, now(system_clock()), microphone.environment());
  ASSERT_TRUE(capture) << capture.error().message;
  EXPECT_EQ(testing::wait_for_fake_stream(*microphone.system, 0)->play_calls, 1);
  auto receiver = take_audio_receiver(*capture);
  ASSERT_TRUE(receiver);

  // The limit leaves the capture running with its later chunks unread, so the next reads carry on
  // from here.
  Received speech = read_events(*receiver, 30);
  ASSERT_EQ(speech.chunks.size(), 30u);
  // The tone peaks at 0.3, which is an RMS of about 0.21, so either measure clears 0.1 with room
  // to spare.
  EXPECT_GT(read_capture_level(*capture->level), 0.1f);
  microphone.sound = FakeMicrophone::Sound::Silence;
  (void)read_events(*receiver, 30);  // 300 ms of silence before the stop
  capture->stop_flag->store(true);
  Received rest = read_events(*receiver);
  EXPECT_TRUE(rest.ended);
  EXPECT_TRUE(rest.failures.empty());
  ASSERT_TRUE(capture->owner.joinable());
  // After the join the owner thread can write nothing more, so the shared state read below is
  // final.
  capture->owner.join();

  CaptureStopSummary summary = describe_microphone_stop_outcome(*capture->shared);
  EXPECT_EQ(summary.post_roll_reason, "quiet");
  // At 16,000 frames per second this is at least 120 ms of audio taken in after the stop. The wait
  // must also stay below 600 ms, the point from which a capture without audio ends on the wall
  // timeout.
  EXPECT_GE(summary.post_roll_frames, 1'920u);
  EXPECT_LT(summary.post_roll_wait_ms, 600u);
  EXPECT_EQ(summary.sample_rate, kCaptureRate);
  EXPECT_EQ(read_capture_level(*capture->level), 0.0f);
  EXPECT_TRUE(testing::is_fake_stream_closed(*microphone.system->streams[0]));
  EXPECT_GE(microphone.system->streams[0]->pause_calls, 1);
}

TEST(MicrophoneCapture, ReleasingTheHandleCancelsWhileTheTakenReceiverReadsToTheEnd) {
  FakeMicrophone microphone;
  microphone.feed_stream(0);
  auto capture = open_microphone_capture(std::nullopt, now(system_clock()), microphone.environment());
  ASSERT_TRUE(capture) << capture.error().message;
  auto receiver = take_audio_receiver(*capture);
  ASSERT_TRUE(receiver);
  (void)read_events(*receiver, 5);
  // These copies keep the shared state and the flag alive for checking after the handle that also
  // holds them is gone.
  std::shared_ptr<CaptureShared> shared = capture->shared;
  std::shared_ptr<std::atomic<bool>> stop_flag = capture->stop_flag;
  // Assigning a failure destroys the capture held in the result. The receiver was moved out
  // beforehand, so it can still read to the end.
  capture = fail("released");  // drops the handle

  EXPECT_TRUE(shared->abort_flag->load());
  EXPECT_TRUE(stop_flag->load());
  EXPECT_NE(shared->stop_time.load(), 0u);
  Instant released = now(system_clock());
  Received rest = read_events(*receiver);
  EXPECT_TRUE(rest.ended);
  // The outcome says it was the abort and not the post-roll limit; this is only a bound.
  EXPECT_LT(now(system_clock()) - released, testing::kThreadWaitBound);
  // The microphone is still speaking here, so this ending does not come from quiet audio.
  EXPECT_EQ(outcome_of(*shared), "cancelled");
}

TEST(MicrophoneCapture, ADeviceThatStopsDeliveringEndsOnTheWallTimeout) {
  FakeMicrophone microphone;
  microphone.feed_stream(0);
  auto capture = open_microphone_capture(std::nullopt, now(system_clock()), microphone.environment());
  ASSERT_TRUE(capture) << capture.error().message;
  auto receiver = take_audio_receiver(*capture);
  (void)read_events(*receiver, 5);
  microphone.sound = FakeMicrophone::Sound::Nothing;
  // Raising the stop before this point could let a last buffer slip into the post-roll. Once one
  // turn has passed without delivery, no more audio follows.
  ASSERT_TRUE(testing::eventually([&] { return microphone.silent_turns.load() >= 1; }, testing::kThreadWaitBound))
      << "the device to stop delivering";
  capture->stop_flag->store(true);
  Received rest = read_events(*receiver);
  EXPECT_TRUE(rest.ended);
  capture->owner.join();
  EXPECT_EQ(outcome_of(*capture->shared), "wall_timeout");
  // The lower limit is the wall timeout itself, while the upper one allows for a slow machine.
  std::uint64_t waited_ms = capture->shared->post_roll_wait_ms.load();
  EXPECT_GE(waited_ms, 600u);
  EXPECT_LT(waited_ms, static_cast<std::uint64_t>(testing::kThreadWaitBound.count())) << "a bound, not a speed";
}

TEST(MicrophoneCapture, AStreamErrorEndsTheCaptureWithAFailureBeforeAnyStop) {
  FakeMicrophone microphone;
  microphone.feed_stream(0);
  auto capture = open_microphone_capture(std::nullopt, now(system_clock()), microphone.environment());
  ASSERT_TRUE(capture) << capture.error().message;
  auto receiver = take_audio_receiver(*capture);
  (void)read_events(*receiver, 3);
  // The error is raised on the stream directly, with the stop flag untouched, as the last check of
  // this test confirms.
  testing::fail_fake_stream(*microphone.system->streams[0], "Entity killed");
  Received rest = read_events(*receiver);
  EXPECT_TRUE(rest.ended);
  ASSERT_EQ(rest.failures.size(), 1u);
  // The receiver gets the fixed capture text and not the device's own "Entity killed".
  EXPECT_EQ(rest.failures[0], kCaptureFailureText);
  capture->owner.join();
  EXPECT_EQ(outcome_of(*capture->shared), "capture_error");
  EXPECT_EQ(capture->error->load(), static_cast<std::uint32_t>(CaptureErrorCode::StreamError));
  EXPECT_FALSE(capture->stop_flag->load());
}

TEST(MicrophoneCapture, AFullChannelEndsADictationCaptureWithAFailure) {
  FakeMicrophone microphone;
  auto capture = open_microphone_capture(std::nullopt, now(system_clock()), microphone.environment());
  ASSERT_TRUE(capture) << capture.error().message;
  // No feeder runs in this test, so the loop below alone decides how many buffers reach the
  // channel.
  auto stream = microphone.system->streams[0];
  std::vector<float> samples(16, 0.1f);
  // The `<=` makes one delivery more than the channel holds. Nothing is read meanwhile, so the
  // first kCaptureChannelCapacity buffers fill it and the last one finds no room.
  for (std::size_t i = 0; i <= kCaptureChannelCapacity; ++i) {
    testing::deliver_fake_input(*stream, std::as_bytes(std::span<const float>(samples)),
                                std::chrono::steady_clock::now());
  }
  EXPECT_EQ(capture->error->load(), static_cast<std::uint32_t>(CaptureErrorCode::ChannelFull));
  auto receiver = take_audio_receiver(*capture);
  Received all = read_events(*receiver);
  // Chunks queued before the overflow must survive it, and the failure and the end must still
  // arrive although the channel was full.
  EXPECT_EQ(all.chunks.size(), kCaptureChannelCapacity);
  EXPECT_EQ(all.failures.size(), 1u);
  EXPECT_TRUE(all.ended);
  capture->owner.join();
  EXPECT_EQ(outcome_of(*capture->shared), "capture_error");
}

TEST(MicrophoneCapture, ReturnsTheOpeningOrStartingFailureAndSendsNothing) {
  FakeMicrophone microphone;
  auto named = open_microphone_capture("Studio Mic", now(system_clock()), microphone.environment());
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "The selected microphone is unavailable: Studio Mic");

  // Playing comes after building, so this failure leaves a stream behind that has to be closed.
  microphone.system->play_error = "Access denied";
  auto unplayable = open_microphone_capture(std::nullopt, now(system_clock()), microphone.environment());
  ASSERT_FALSE(unplayable);
  EXPECT_EQ(unplayable.error().message, "Cannot start microphone: Access denied");
  // Index 0 is the stream of the second attempt, as the unknown name failed before one was built.
  // The closing happens on another thread, hence the bounded wait.
  auto stream = testing::wait_for_fake_stream(*microphone.system, 0);
  EXPECT_TRUE(
      testing::eventually([&] { return testing::is_fake_stream_closed(*stream); }, testing::kThreadWaitBound, 2ms));
}

TEST(MicrophoneCapture, AStopDuringTheOpeningCancelsTheStart) {
  FakeMicrophone microphone;
  // Held builds keep the start inside its opening, so the stop below cannot arrive too early or
  // too late.
  microphone.system->hold_builds = true;
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  // The start blocks until it has an answer, so it runs on its own thread while this one raises
  // the stop.
  auto started = std::async(std::launch::async, [&] {
    return start_microphone_capture(std::nullopt, now(system_clock()), CaptureMode::Standard, stop_flag,
                                    microphone.environment());
  });
  testing::wait_for_held_builds(*microphone.system, 1);
  // The flag must be up before the build is released; in the other order the start could succeed
  // first.
  stop_flag->store(true);
  testing::release_fake_builds(*microphone.system);
  auto capture = started.get();
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().message, "Microphone startup was cancelled.");
  // The owner answers first, then closes the stream it built.
  auto stream = testing::wait_for_fake_stream(*microphone.system, 0);
  EXPECT_TRUE(
      testing::eventually([&] { return testing::is_fake_stream_closed(*stream); }, testing::kThreadWaitBound, 2ms));
  // The stream was built but never played, so the cancelled start recorded nothing.
  EXPECT_EQ(stream->play_calls, 0);
}

// Retries a meeting start until the previous capture's slot is free: it is freed only as its owner thread ends.
Result<MicrophoneCapture> start_meeting_capture_soon(std::optional<std::string> microphone,
                                                     const CaptureEnvironment& environment) {
  // Empty until the first attempt; emplace then replaces the refused result with the next one.
  std::optional<Result<MicrophoneCapture>> capture;
  (void)testing::eventually(
      [&] {
        capture.emplace(start_microphone_capture(microphone, now(system_clock()), CaptureMode::Meeting,
                                                 std::make_shared<std::atomic<bool>>(false), environment));
        // A success or a different error ends the retries; only the message about the previous
        // capture still closing is worth another try.
        return capture->has_value() || !capture->error().message.starts_with("The previous microphone");
      },
      testing::kThreadWaitBound, 2ms);
  // If the slot never comes free within the bound, the last refusal is returned, and the caller's
  // check prints its message.
  return std::move(*capture);
}

TEST(MicrophoneCapture, GivesUpAfterEightSecondsWithoutAnAnswer) {
  FakeMicrophone microphone;
  microphone.system->hold_builds = true;
  // With a manual clock the eight seconds pass at once and the limit can be tested to the
  // millisecond.
  ManualClock manual = make_manual_clock();
  CaptureEnvironment environment{testing::fake_audio_backend(microphone.system), manual};
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto started = std::async(std::launch::async, [&] {
    return start_microphone_capture(std::nullopt, now(environment.clock), CaptureMode::Meeting, stop_flag, environment);
  });
  testing::wait_for_held_builds(*microphone.system, 1);
  // Time may move only when the start is already waiting on this clock, so that the advances below
  // act on its wait.
  wait_for_waiters(manual, 1);
  // 7,999 ms must not be enough, and the one millisecond added afterwards must be. The 20 ms check
  // in between is real time, giving an early answer the chance to show.
  advance(manual, 7999ms);
  EXPECT_EQ(started.wait_for(20ms), std::future_status::timeout);
  advance(manual, 1ms);
  auto capture = started.get();
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().message, "Microphone did not become ready within 8 seconds.");
  // Giving up raises the caller's flag, which is how the owner, still stuck in the build, learns
  // that nobody wants its stream.
  EXPECT_TRUE(stop_flag->load());

  // The owner goes on alone: it sees the stop once its stream is built, closes it and frees the
  // meeting slot of the default input.
  testing::release_fake_builds(*microphone.system);
  // This start uses the system clock, so it does not depend on the manual one being advanced.
  auto next = start_meeting_capture_soon(std::nullopt, microphone.environment());
  EXPECT_TRUE(next) << next.error().message;
  EXPECT_TRUE(testing::is_fake_stream_closed(*microphone.system->streams[0]));
}

TEST(MicrophoneCapture, MeetingCapturesTakeOneSlotPerDeviceKind) {
  FakeMicrophone microphone;
  testing::add_fake_input(*microphone.system, "Headset", {1, kCaptureRate, SampleFormat::F32});
  CaptureEnvironment environment = microphone.environment();
  // A meeting capture from another test in this process may still be closing, so the first start
  // retries.
  auto meeting = start_meeting_capture_soon(std::nullopt, environment);
  ASSERT_TRUE(meeting) << meeting.error().message;

  auto second = start_microphone_capture(std::nullopt, now(system_clock()), CaptureMode::Meeting,
                                         std::make_shared<std::atomic<bool>>(false), environment);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "The previous microphone capture is still closing. Retrying shortly.");
  // A named device has a slot apart from the default input's, so this succeeds while the default
  // one is taken.
  auto named = start_meeting_capture_soon("Headset", environment);
  EXPECT_TRUE(named) << named.error().message;
  // Dictation captures take no slot: two of them open on the default input beside the running
  // meeting capture.
  auto dictation_one = open_microphone_capture(std::nullopt, now(system_clock()), environment);
  auto dictation_two = open_microphone_capture(std::nullopt, now(system_clock()), environment);
  EXPECT_TRUE(dictation_one && dictation_two);

  // Stopped, the first meeting capture waits out its post-roll (no audio arrives) and keeps its
  // slot until its owner has sent the end.
  auto receiver = take_audio_receiver(*meeting);
  meeting->stop_flag->store(true);
  auto during_post_roll = start_microphone_capture(std::nullopt, now(system_clock()), CaptureMode::Meeting,
                                                   std::make_shared<std::atomic<bool>>(false), environment);
  EXPECT_FALSE(during_post_roll);
  EXPECT_TRUE(read_events(*receiver).ended);
  // Joining the owner guarantees that the slot is free, so the next start needs no retry.
  meeting->owner.join();
  auto after_end = start_microphone_capture(std::nullopt, now(system_clock()), CaptureMode::Meeting,
                                            std::make_shared<std::atomic<bool>>(false), environment);
  EXPECT_TRUE(after_end) << after_end.error().message;
}

TEST(MicrophoneCapture, PlaysTheTestAudioFileInRealTimeThenSilence) {
  testing::TempDir folder;
  // 300 ms of 16-bit stereo at 16 kHz: a tone on the left, half of it on the right.
  std::vector<double> interleaved;
  std::vector<float> expected_mono;
  // 4,800 frames are 300 ms, or 30 chunks of 160.
  for (int i = 0; i < 4'800; ++i) {
    // Rounding to steps of 1/32,768 gives values that 16-bit PCM stores exactly, so the comparison
    // can be as tight as 1e-6.
    double left = std::round(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / kCaptureRate) * 32768.0) / 32768.0;
    // Half of the left sample, rounded to the same steps: 0.5 on the left gives 8,192 / 32,768 =
    // 0.25 here, and 0.375 in the expected mono mix.
    double right = std::round(left * 16384.0) / 32768.0;
    interleaved.push_back(left);
    interleaved.push_back(right);
    expected_mono.push_back(static_cast<float>((left + right) / 2.0));
  }
  std::filesystem::path wav = folder / "speech.wav";
  testing::write_wav_file(wav, kCaptureRate, 2, testing::WavEncoding::Pcm16, interleaved);
  ScopedEnv test_audio{"MURMLET_TEST_AUDIO", wav.c_str()};
  auto system = std::make_shared<FakeAudioSystem>();  // no devices at all: none may be touched

  // Taken before the opening, so time spent starting up can only lengthen the measured interval.
  const Instant opened = now(system_clock());
  auto capture = open_microphone_capture(std::nullopt, opened,
                                         CaptureEnvironment{testing::fake_audio_backend(system), system_clock()});
  ASSERT_TRUE(capture) << capture.error().message;
  auto receiver = take_audio_receiver(*capture);
  std::vector<Instant> arrivals;
  std::vector<CaptureChunk> chunks;
  // Twice the length of the file: 30 chunks of tone and then 30 that must be silent.
  while (chunks.size() < 60) {
    auto event = receiver->recv_until(system_clock(), now(system_clock()) + testing::kThreadWaitBound);
    ASSERT_TRUE(event);
    arrivals.push_back(now(system_clock()));
    // std::get throws on another kind of event, so a failure or an early end also fails the test
    // here.
    chunks.push_back(std::get<CaptureChunk>(std::move(*event)));
  }
  EXPECT_GE(testing::threads_named("test-audio"), 1);
  EXPECT_GE(testing::threads_named("microphone-owne"), 1);  // the system keeps 15 bytes of the name

  for (std::size_t k = 0; k < chunks.size(); ++k) {
    ASSERT_EQ(chunks[k].samples.size(), 160u) << k;
    EXPECT_EQ(chunks[k].sample_rate, kCaptureRate);
    // Start times are compared relative to the first chunk and follow the frame count: chunk 3
    // must start 480 frames, or 30 ms, after chunk 0.
    EXPECT_EQ(subtract_capture_times(chunks[k].start, chunks[0].start), frames_to_duration(160 * k, kCaptureRate)) << k;
    for (std::size_t i = 0; i < 160; ++i) {
      // Chunk 29 covers the file's last samples, 4,640 to 4,799; from chunk 30 on there is nothing
      // left to play.
      float wanted = k < 30 ? expected_mono[k * 160 + i] : 0.0f;
      ASSERT_NEAR(chunks[k].samples[i], wanted, 1e-6) << "chunk " << k << " sample " << i;
    }
  }
  // Real time: the piece 300 ms into the file is not played before 300 ms have passed since the
  // capture opened. (The arrivals alone cannot show it: a loaded machine may hold this thread
  // back while pieces queue, and a lateness is only a bound, not a speed.)
  EXPECT_GE(arrivals[30] - opened, 300ms);
  EXPECT_LT(arrivals[30] - opened, testing::kThreadWaitBound) << "a bound, not a speed";

  capture->stop_flag->store(true);
  Received rest = read_events(*receiver);
  EXPECT_TRUE(rest.ended);
  capture->owner.join();
  EXPECT_EQ(outcome_of(*capture->shared), "quiet");
  // No stream was ever built, so the file was played without touching the audio system.
  EXPECT_TRUE(system->streams.empty());
  EXPECT_EQ(testing::threads_named_soon("test-audio", 0), 0);
}

TEST(MicrophoneCapture, AnUnreadableTestFileFailsTheStart) {
  testing::TempDir folder;
  std::filesystem::path missing = folder / "missing.wav";
  ScopedEnv test_audio{"MURMLET_TEST_AUDIO", missing.c_str()};
  auto capture = open_microphone_capture(
      std::nullopt, now(system_clock()),
      CaptureEnvironment{testing::fake_audio_backend(std::make_shared<FakeAudioSystem>()), system_clock()});
  ASSERT_FALSE(capture);
  // Just the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(capture.error().message.starts_with("Cannot open test audio " + missing.string() + ": "));
}

// Trace lines go to the diagnostics log, which a process installs once: the captures run in a
// child that installs a fresh folder.
MURMLET_CHILD_ROUTINE(capture_traces) {
  // The folder is the argument the parent passes after the child's name.
  install_recognition_diagnostics(argv[0]);
  FakeMicrophone microphone;
  CaptureEnvironment environment = microphone.environment();
  {
    auto capture = open_microphone_capture(std::nullopt, now(system_clock()), environment);
    // Each failing step has its own exit code, so the parent's status check shows where the child
    // stopped.
    if (!capture) return 10;
    auto receiver = take_audio_receiver(*capture);
    capture->stop_flag->store(true);
    if (!read_events(*receiver).ended) return 11;
    capture->owner.join();
  }
  if (open_microphone_capture("Studio Mic", now(system_clock()), environment)) return 12;
  {
    auto capture = open_microphone_capture(std::nullopt, now(system_clock()), environment);
    if (!capture) return 13;
    auto receiver = take_audio_receiver(*capture);
    // Index 1, because the first capture built stream 0 and the failed opening of "Studio Mic"
    // built none.
    testing::fail_fake_stream(*microphone.system->streams[1], "Entity killed");
    if (!read_events(*receiver).ended) return 14;
    capture->owner.join();
  }
  return 0;
}

TEST(MicrophoneCapture, TracesEveryStepUnderItsCaptureNumber) {
  testing::TempDir folder;
  // The test binary starts itself again, with the option that selects the child routine.
  auto run = testing::run_program(testing::test_binary_path(),
                                  {testing::test_binary_path(), "--child=capture_traces", folder.path().string()});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;

  // Ordered by capture number, so stepping through the map meets the child's captures from the
  // lowest number up. Events within a capture keep the order of their log lines.
  std::map<std::uint64_t, std::vector<std::pair<std::string, std::uint64_t>>> by_capture;
  std::ifstream log(folder / "recognition.jsonl");
  for (std::string line; std::getline(log, line);) {
    auto parsed = json::parse_document(line, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ((*parsed)["model"], "");
    by_capture[(*parsed)["session"].get<std::uint64_t>()].emplace_back((*parsed)["event"].get<std::string>(),
                                                                       (*parsed)["value"].get<std::uint64_t>());
  }
  using Trace = std::vector<std::pair<std::string, std::uint64_t>>;
  // The opening that failed counts as well: it has its own number and a trace of two events.
  ASSERT_EQ(by_capture.size(), 3u);
  auto capture = by_capture.begin();
  EXPECT_EQ(capture->second, (Trace{{"microphone-start", 0},
                                    {"microphone-config-request", 0},
                                    {"microphone-config-ready", kCaptureRate},
                                    {"microphone-stream-build", 1},
                                    {"microphone-stream-built", 0},
                                    {"microphone-play", 0},
                                    {"microphone-ready", 0},
                                    {"microphone-stopped", 0},
                                    {"microphone-post-roll-ms", 0}}));
  ++capture;
  EXPECT_EQ(capture->second, (Trace{{"microphone-start", 0}, {"microphone-open-error", 0}}));
  ++capture;
  // Guarantees that the three events from the end exist before the iterator steps back, and that
  // something came before them. Those earlier events are not compared.
  ASSERT_GE(capture->second.size(), 4u);
  Trace tail(capture->second.end() - 3, capture->second.end());
  // The stopped event carries 1 after the stream error, against 0 after the requested stop above.
  EXPECT_EQ(tail, (Trace{{"microphone-error", 1}, {"microphone-stopped", 1}, {"microphone-post-roll-ms", 0}}));
}

}  // namespace
}  // namespace murmlet
