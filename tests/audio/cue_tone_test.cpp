/*
 * Tests how a cue tone is computed, rendered into device buffers and played by a thread of its
 * own, against a fake output and a manual clock. The CueTone tests call the renderer directly: a
 * CueState starts out Armed, goes to Playing when the tone is placed, and to Cancelled when a
 * buffer has no time or the linked capture stops. A linked tone must first find its place among
 * the capture's frames through the anchor in the shared record, and it marks that place there. The
 * CuePlayer tests start the real thread and request buffers as a device would, so they wait until
 * it sleeps on the clock before they move the time.
 */
#include "audio/cue_tone.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "support/eventually.h"
#include "support/fake_output_sink.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::StreamConfig;
using testing::FakeOutputSink;
using testing::output_backend;
using testing::render_sink;

constexpr std::uint32_t kRate = 48'000;

// Compares exactly, so the faintest rest of a tone counts as sound. An empty vector also passes,
// so this says something only about a buffer that has frames.
bool is_silent(const std::vector<float>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
}

// Renders into a buffer of `format` with `channels`; returns the raw bytes.
std::vector<std::byte> render_raw(CueTone& tone, CueState& state, std::size_t frames, Instant at, bool* ok = nullptr) {
  // The filling reads as a huge float, not as zero, so a frame that the renderer leaves unwritten
  // cannot pass for silence.
  std::vector<std::byte> bytes(frames * tone.channels * platform::sample_format_bytes(tone.format), std::byte{0x5a});
  bool answer = render_cue_tone(tone, state, platform::OutputBuffer{bytes, frames, at});
  if (ok != nullptr) *ok = answer;
  return bytes;
}

// Samples are interleaved by frame: of two channels, channel 1 sits at positions 1, 3, 5 and so
// on. memcpy reads each float out of the bytes without breaking the aliasing rules. With
// `channels` at 0 the loop would never advance.
std::vector<float> f32_channel(const std::vector<std::byte>& bytes, std::uint16_t channels, std::uint16_t channel) {
  std::vector<float> out;
  for (std::size_t i = channel; i * 4 < bytes.size(); i += channels) {
    float v;
    std::memcpy(&v, bytes.data() + i * 4, 4);
    out.push_back(v);
  }
  return out;
}

template <class T>
std::vector<T> int_samples(const std::vector<std::byte>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The start is set before the status, because the renderer works out an armed tone's finish time
// from it.
void arm(CueState& state, Instant start) {
  state.start = start;
  state.state = static_cast<std::uint32_t>(CueStatus::Armed);
}

// The frame counts are duration times rate: 55 ms at 48,000 are 2,640 frames, 45 ms are 2,160, 70
// ms are 3,360 and 140 ms are 6,720.
TEST(CueTone, EachKindHasItsToneAndLength) {
  struct Case {
    std::string kind;
    float frequency;
    std::uint64_t frames_at_48k;
  };
  for (const Case& c : std::vector<Case>{
           {"start", 660.0f, 2640}, {"stop", 440.0f, 2160}, {"complete", 880.0f, 3360}, {"error", 220.0f, 6720}}) {
    SCOPED_TRACE(c.kind);
    std::optional<CueToneRequest> request = cue_tone_for_kind(c.kind);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->frequency, c.frequency);
    CueTone tone = make_cue_tone(request->frequency, request->duration_seconds, {1, kRate, SampleFormat::F32}, {});
    EXPECT_EQ(tone.total_frames, c.frames_at_48k);
  }
  EXPECT_FALSE(cue_tone_for_kind("beep"));
  // An unknown kind gives the caller no thread to join.
  EXPECT_FALSE(start_audio_cue(platform::AudioBackend{}, "beep", std::nullopt));
}

TEST(CueTone, UnlinkedToneHasItsLengthEnvelopeAndPeakAcrossBufferSizes) {
  const Instant start = Instant{} + 100s;
  CueTone tone = make_cue_tone(660.0f, 0.055, {2, kRate, SampleFormat::F32}, std::nullopt);
  CueState state;
  arm(state, start);
  std::vector<float> left;
  std::vector<float> right;
  Instant at = start + 3ms;
  bool first = true;
  // The uneven sizes put buffer boundaries inside the fade-in and the steady part, and the last
  // buffer holds the fade-out and the silence after it. A renderer that lost its position between
  // buffers would fail the comparison by frame below.
  for (std::size_t frames : {100, 256, 1000, 1, 512, 4096}) {
    std::vector<std::byte> bytes = render_raw(tone, state, frames, at);
    std::vector<float> l = f32_channel(bytes, 2, 0);
    std::vector<float> r = f32_channel(bytes, 2, 1);
    left.insert(left.end(), l.begin(), l.end());
    right.insert(right.end(), r.begin(), r.end());
    if (first) {
      // finish = delay of this buffer + time since the cue's start + duration + 90 ms tail.
      std::uint64_t delay_ns = 100 * 1'000'000'000ull / kRate;
      // 100 frames last 2,083,333 ns, so the finish is about 150.08 ms after the start. The
      // tolerance takes up the rounding to whole nanoseconds.
      EXPECT_NEAR(static_cast<double>(state.finish_ns.load()), delay_ns + 3e6 + 55e6 + 90e6, 2.0);
      first = false;
    }
    at += std::chrono::microseconds(frames * 1'000'000 / kRate);
  }
  // 5,965 frames are long past the tone's 2,640, yet the status is still Playing: the renderer
  // goes on with silence and leaves the ending to the player, which waits for the finish time.
  EXPECT_EQ(state.state.load(), static_cast<std::uint32_t>(CueStatus::Playing));
  ASSERT_EQ(left.size(), 5965u);
  EXPECT_EQ(left, right);

  float peak = 0.0f;
  for (std::size_t i = 0; i < left.size(); ++i) {
    double envelope = 0.0;
    // Each ramp takes 5 ms, or 240 frames: frame 120 is at half height, frame 2,520 is at half
    // again on the way down, and the last one, 2,639, is at 1/240.
    if (i < 2640) envelope = std::min({static_cast<double>(i) / 240.0, (2640.0 - i) / 240.0, 1.0});
    double expected = std::sin(2.0 * std::numbers::pi * 660.0 * i / kRate) * 0.06 * envelope;
    ASSERT_NEAR(left[i], expected, 1e-5) << "frame " << i;
    peak = std::max(peak, std::abs(left[i]));
  }
  EXPECT_LE(peak, 0.06f);
  // The upper bound alone would also pass for a tone that is too quiet.
  EXPECT_GT(peak, 0.0599f);
  // The ramps: nothing in the first or last 240 frames exceeds the straight line to full scale.
  for (std::size_t i = 0; i < 240; ++i) {
    EXPECT_LE(std::abs(left[i]), 0.06f * i / 240.0f + 1e-6f);
    // Counted from the end, frame 2,639 - i is i + 1 steps away from zero, hence the shift by one
    // against the fade-in.
    EXPECT_LE(std::abs(left[2639 - i]), 0.06f * (i + 1) / 240.0f + 1e-6f);
  }
  EXPECT_TRUE(is_silent(std::vector<float>(left.begin() + 2640, left.end())));
}

TEST(CueTone, IntegerFormatsCentreTheToneOnTheirSilence) {
  const Instant start = Instant{} + 100s;
  CueTone i16 = make_cue_tone(880.0f, 0.07, {1, kRate, SampleFormat::I16}, std::nullopt);
  CueTone u16 = make_cue_tone(880.0f, 0.07, {1, kRate, SampleFormat::U16}, std::nullopt);

  CueState idle;  // not armed: silence
  idle.start = start;
  // Unsigned samples rest at the middle of their range, 32,768; a 0 there would be the lowest
  // extreme of the wave, not silence.
  EXPECT_EQ(int_samples<std::uint16_t>(render_raw(u16, idle, 8, start)), std::vector<std::uint16_t>(8, 32768));
  EXPECT_EQ(int_samples<std::int16_t>(render_raw(i16, idle, 8, start)), std::vector<std::int16_t>(8, 0));

  CueState a;
  arm(a, start);
  CueState b;
  arm(b, start);
  // 4,000 frames take in the whole tone of 3,360 and some silence after it.
  auto signed_samples = int_samples<std::int16_t>(render_raw(i16, a, 4000, start));
  auto unsigned_samples = int_samples<std::uint16_t>(render_raw(u16, b, 4000, start));
  double sum = 0.0;
  for (std::size_t i = 0; i < signed_samples.size(); ++i) {
    float v = cue_tone_sample(i16, i);
    // The cast cuts towards zero, so the full height of 1,966.08 becomes 1,966.
    ASSERT_EQ(signed_samples[i], static_cast<std::int16_t>(v * 32768.0f)) << i;
    // Flipping the top bit adds 32,768 to a signed sample: 0 becomes 32,768 and -1,966 becomes
    // 30,802. The outer cast drops the upper bits that sign extension brings in.
    ASSERT_EQ(unsigned_samples[i], static_cast<std::uint16_t>(signed_samples[i] ^ 0x8000)) << i;
    sum += unsigned_samples[i];
  }
  // The wave swings equally to both sides, so its mean stays at the silent value; a constant
  // offset would show up here.
  EXPECT_NEAR(sum / unsigned_samples.size(), 32768.0, 20.0);
  auto [low, high] = std::minmax_element(signed_samples.begin(), signed_samples.end());
  EXPECT_GE(*high, 1950);
  EXPECT_LE(*high, 1966);  // ⌊0.06 × 32768⌋
  EXPECT_LE(*low, -1950);
}

TEST(CueTone, ABufferWithoutATimeCancelsTheCue) {
  CueTone tone = make_cue_tone(440.0f, 0.045, {1, kRate, SampleFormat::F32}, std::nullopt);
  CueState state;
  arm(state, Instant{} + 1s);
  std::vector<std::byte> bytes(64 * 4);
  // Without a time there is no telling when the buffer will be heard, so the renderer answers
  // false and gives the cue up.
  EXPECT_FALSE(render_cue_tone(tone, state, platform::OutputBuffer{bytes, 64, std::nullopt}));
  EXPECT_EQ(state.state.load(), static_cast<std::uint32_t>(CueStatus::Cancelled));
  // Cancelled is final: a later buffer that does have a time stays silent.
  EXPECT_TRUE(is_silent(f32_channel(render_raw(tone, state, 64, Instant{} + 2s), 1, 0)));
}

struct LinkedCapture {
  // The start is the zero of the capture's timeline: the anchor's time and the moment a buffer is
  // heard are both counted from it.
  CueCaptureLink link{std::make_shared<CaptureShared>(), std::make_shared<std::atomic<bool>>(false), Instant{} + 50s};
  // Says that by `start` the capture has measured `frames` frames, as the meter does in a real
  // capture. The lock is held over the three writes, so a reader never sees half an anchor.
  void anchor(CaptureTime start, std::uint64_t frames) {
    auto record = lock(link.shared->cue);
    (*record)->anchor_start = start;
    (*record)->anchor_frames = frames;
    (*record)->anchor_rate = kRate;
  }
  // The lock lasts until the return statement ends, so the copy is made while it is held and can
  // be read freely afterwards.
  CueWindow window() { return **lock(link.shared->cue); }
};

TEST(CueTone, LinkedToneWaitsForAnAnchorThenMarksA155msWindow) {
  LinkedCapture capture;
  CueTone tone = make_cue_tone(660.0f, 0.055, {1, kRate, SampleFormat::F32}, capture.link);
  CueState state;
  arm(state, capture.link.start);

  // No chunk measured yet: silent, still armed, tried again on the next buffer.
  EXPECT_TRUE(is_silent(f32_channel(render_raw(tone, state, 480, capture.link.start + 1s), 1, 0)));
  EXPECT_EQ(state.state.load(), static_cast<std::uint32_t>(CueStatus::Armed));
  EXPECT_FALSE(capture.window().cue_marked);

  // One second of audio measured by 1 s; the buffer is asked for at 2 s and heard 10 ms later.
  capture.anchor(CaptureTime{1, 0}, kRate);
  std::vector<float> samples = f32_channel(render_raw(tone, state, 480, capture.link.start + 2s), 1, 0);
  EXPECT_FALSE(is_silent(samples));
  CueWindow window = capture.window();
  EXPECT_TRUE(window.cue_marked);
  // Heard at 2.010 s, which is 1.010 s after the anchor, the tone begins at frame 48,000 + 48,480
  // = 96,480.
  EXPECT_EQ(window.cue_start_frame, kRate + kRate * 1010 / 1000);
  // The window is 100 ms longer than the 55 ms tone: 155 ms at 48,000 are 7,440 frames.
  EXPECT_EQ(window.cue_end_frame - window.cue_start_frame, 7440u);

  // The capture stops while the tone plays: the next buffer is silent and the cue is over.
  capture.link.stop_flag->store(true);
  EXPECT_TRUE(is_silent(f32_channel(render_raw(tone, state, 480, capture.link.start + 2s + 10ms), 1, 0)));
  EXPECT_EQ(state.state.load(), static_cast<std::uint32_t>(CueStatus::Cancelled));
}

// The tone would begin at frame 96,480. In one case the record already holds a cue, which is not
// replaced; in the other, frames up to 200,000 have been read, so a mark would come too late. Both
// times the tone stays silent rather than sound unmarked, and the cue remains armed.
TEST(CueTone, LinkedToneIsNotPlacedWhereItCannotBeMarked) {
  struct Case {
    std::string label;
    bool already_marked;
    std::uint64_t consumed_frames;
  };
  for (const Case& c : std::vector<Case>{{"second cue", true, 0}, {"place already read", false, 200'000}}) {
    SCOPED_TRACE(c.label);
    LinkedCapture capture;
    capture.anchor(CaptureTime{1, 0}, kRate);
    {
      auto record = lock(capture.link.shared->cue);
      (*record)->cue_marked = c.already_marked;
      (*record)->cue_start_frame = 5;
      (*record)->consumed_frames = c.consumed_frames;
    }
    CueTone tone = make_cue_tone(660.0f, 0.055, {1, kRate, SampleFormat::F32}, capture.link);
    CueState state;
    arm(state, capture.link.start);
    EXPECT_TRUE(is_silent(f32_channel(render_raw(tone, state, 480, capture.link.start + 2s), 1, 0)));
    EXPECT_EQ(state.state.load(), static_cast<std::uint32_t>(CueStatus::Armed));
    // The 5 written beforehand shows that the renderer left the record's start alone.
    EXPECT_EQ(capture.window().cue_start_frame, 5u);
  }
}

// A failed ASSERT returns from this helper alone: the calling test is marked as failed but carries
// on.
void wait_playing(FakeOutputSink& sink) { ASSERT_TRUE(testing::wait_for_sink_playing(sink)); }

TEST(CuePlayer, PlaysTheToneThenClosesTheStreamOnceItsTailHasPassed) {
  ManualClock manual = make_manual_clock();
  auto sink = std::make_shared<FakeOutputSink>();
  std::optional<std::thread> thread = start_audio_cue(output_backend(sink), "start", std::nullopt, manual);
  ASSERT_TRUE(thread);
  wait_playing(*sink);
  wait_for_waiters(manual, 1);  // armed and polling

  std::vector<float> heard;
  // Six buffers of 480 are 2,880 frames, enough for the tone's 2,640 and some silence. The clock
  // stands still meanwhile, so the finish time cannot be reached while they are rendered.
  for (int i = 0; i < 6; ++i) {
    auto buffer = render_sink(*sink, 480, now(manual));
    ASSERT_TRUE(buffer);
    heard.insert(heard.end(), buffer->begin(), buffer->end());
  }
  auto last_sound = std::find_if(heard.rbegin(), heard.rend(), [](float v) { return v != 0.0f; });
  // The distance is the index just after the last nonzero sample, so frame 2,639 must still sound,
  // at 1/240 of the height.
  EXPECT_EQ(heard.rend() - last_sound, 2640);  // frames 2640 and later are silent
  EXPECT_FALSE(sink->closed);
  // The finish lies at 10 + 55 + 90 = 155 ms, so 160 ms are enough for the thread to end and join
  // to return.
  advance(manual, 160ms);  // 10 ms output delay + 55 ms tone + 90 ms tail
  thread->join();
  EXPECT_TRUE(sink->closed);
  EXPECT_EQ(sink->building_thread, "cue-tone");
}

TEST(CuePlayer, AnArmedToneThatNeverStartsIsCancelledAfterASecond) {
  ManualClock manual = make_manual_clock();
  auto sink = std::make_shared<FakeOutputSink>();
  LinkedCapture capture;  // never anchored, so the tone cannot be placed
  capture.link.start = now(manual);
  std::optional<std::thread> thread = start_audio_cue(output_backend(sink), "start", capture.link, manual);
  ASSERT_TRUE(thread);
  wait_playing(*sink);
  wait_for_waiters(manual, 1);
  // Gives the tone a chance to start; without a buffer, the timeout would be reached with no
  // attempt at placing it.
  ASSERT_TRUE(render_sink(*sink, 480, now(manual)));
  advance(manual, 1s);
  thread->join();
  EXPECT_TRUE(sink->closed);
  EXPECT_FALSE(capture.window().cue_marked);
}

TEST(CuePlayer, StoppingTheLinkedCaptureEndsThePlayerWithinOnePoll) {
  ManualClock manual = make_manual_clock();
  auto sink = std::make_shared<FakeOutputSink>();
  LinkedCapture capture;
  // The start is set back so that the anchor, one second after it, already lies in the past and
  // the first buffer can be placed at once.
  capture.link.start = now(manual) - 2s;
  capture.anchor(CaptureTime{1, 0}, kRate);
  std::optional<std::thread> thread = start_audio_cue(output_backend(sink), "error", capture.link, manual);
  ASSERT_TRUE(thread);
  wait_playing(*sink);
  wait_for_waiters(manual, 1);
  auto sound = render_sink(*sink, 480, now(manual));
  ASSERT_TRUE(sound);
  EXPECT_FALSE(is_silent(*sound));
  capture.link.stop_flag->store(true);
  auto after = render_sink(*sink, 480, now(manual));
  ASSERT_TRUE(after);
  EXPECT_TRUE(is_silent(*after));
  // Left alone, this 140 ms tone would finish after 10 + 140 + 90 = 240 ms, so an end within 2 ms
  // can only come from the stop flag.
  advance(manual, 2ms);
  thread->join();
  EXPECT_TRUE(sink->closed);
}

TEST(CuePlayer, ReturnsSilentlyWhenTheOutputCannotPlay) {
  struct Case {
    std::string label;
    std::function<void(FakeOutputSink&)> script;
    // Attempts to build a stream, failed ones included. It is 0 where the device or its
    // configuration is refused before a stream is asked for.
    int builds;
  };
  const std::vector<Case> cases = {
      {"no output device", [](FakeOutputSink& s) { s.has_device = false; }, 0},
      {"no configuration", [](FakeOutputSink& s) { s.config = fail("No configuration."); }, 0},
      {"no channels",
       [](FakeOutputSink& s) {
         s.config = StreamConfig{0, kRate, SampleFormat::F32};
       },
       0},
      {"zero rate",
       [](FakeOutputSink& s) {
         s.config = StreamConfig{2, 0, SampleFormat::F32};
       },
       0},
      {"unsupported format",
       [](FakeOutputSink& s) {
         s.config = StreamConfig{2, kRate, SampleFormat::F64};
       },
       0},
      {"build fails", [](FakeOutputSink& s) { s.build_error = "Device busy."; }, 1},
      {"play fails", [](FakeOutputSink& s) { s.play_error = "Cannot play."; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto sink = std::make_shared<FakeOutputSink>();
    c.script(*sink);
    // Returns without waiting on its clock at all: none of these waits for the cue's second,
    // which a manual clock that nobody moves never lets pass.
    ManualClock manual = make_manual_clock();
    auto played = std::async(std::launch::async,
                             [&] { run_cue_player(output_backend(sink), 660.0f, 0.055, std::nullopt, manual); });
    ASSERT_EQ(played.wait_for(testing::kThreadWaitBound), std::future_status::ready);
    EXPECT_EQ(sink->builds, c.builds);
    EXPECT_FALSE(sink->playing);
  }
  // A backend without output at all is silent too.
  run_cue_player(platform::AudioBackend{}, 660.0f, 0.055, std::nullopt);
}

}  // namespace
}  // namespace murmlet
