/*
 * Tests the meter that turns device buffers into timed chunks, learns a silence threshold and
 * decides when post-roll, the recording after a stop request, ends. A MeterRig keeps the receiver
 * and the shared cells, while the CaptureState inside it writes to them; feed plays the device
 * callback on the test's own thread. Nothing runs between callbacks, so a stop takes effect in the
 * next feed: tests request it, feed more audio, then read the outcome and drain the channel. Feed
 * derives its times from frame counts, which makes the expected frame numbers exact.
 */
#include "audio/capture_meter.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace murmlet {
namespace {

// A sine of this amplitude has a mean energy of 0.3 * 0.3 / 2 = 0.045 and a root mean square of
// about 0.212; the expected threshold and chunk level below rest on these.
constexpr double kSpeechAmplitude = 0.3;

// first_frame carries the phase on from one buffer to the next. Starting each buffer at 0 would
// put a jump at the boundary whenever a buffer does not hold whole periods.
std::vector<float> sine(std::size_t frames, std::uint32_t rate, std::uint64_t first_frame = 0) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(first_frame + i) / rate;
    samples[i] = static_cast<float>(kSpeechAmplitude * std::sin(2.0 * std::numbers::pi * 220.0 * t));
  }
  return samples;
}

std::vector<float> silence(std::size_t frames) { return std::vector<float>(frames, 0.0f); }

// A meter with its channel, fed as a device callback feeds it: each chunk's callback comes at
// the end of the chunk, so the timeline follows the frames exactly.
struct MeterRig {
  std::uint32_t rate;
  Receiver<CaptureEvent> receiver;
  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<std::uint32_t>> error;
  std::shared_ptr<std::atomic<std::uint32_t>> level;
  std::shared_ptr<TrailingGapCell> trailing_gap;
  CaptureState state;
  // Frames given to the meter so far, including any it had to drop. This is the rig's clock: feed
  // turns it into the callback time.
  std::uint64_t frames_fed = 0;
};

// The default capacity is far above the roughly 200 chunks that the longest tests send, so the
// channel fills up only where a test asks for a small one. The rig copies the pointers out of the
// cells, so that a test can set the flags the meter reads and read what it writes.
MeterRig make_rig(std::uint32_t rate, CaptureMode mode = CaptureMode::Standard, std::size_t capacity = 4096) {
  auto channel = make_bounded_channel<CaptureEvent>(capacity);
  CaptureCells cells{
      .events = std::move(channel.first),
      .error = std::make_shared<std::atomic<std::uint32_t>>(0),
      .trailing_gap = std::make_shared<TrailingGapCell>(),
      .level = std::make_shared<std::atomic<std::uint32_t>>(0),
      .stop_flag = std::make_shared<std::atomic<bool>>(false),
      .shared = std::make_shared<CaptureShared>(),
      .start = now(system_clock()),
  };
  MeterRig rig{rate,
               std::move(channel.second),
               cells.shared,
               cells.stop_flag,
               cells.error,
               cells.level,
               cells.trailing_gap,
               init_capture_state(rate, cells, mode)};
  return rig;
}

void feed(MeterRig& rig, std::vector<float> samples) {
  // Taken before the move below gives the samples away. The total is raised before the call as
  // well, so the callback time is the end of this buffer: the first 160 frames at 16,000 come at
  // 10 ms, last 10 ms and so start at 0.
  std::uint64_t n = samples.size();
  rig.frames_fed += n;
  measure_capture_levels(rig.state, std::move(samples), frames_to_duration(rig.frames_fed, rig.rate),
                         frames_to_duration(n, rig.rate), std::nullopt);
}

// Feeds `frames` in pieces of `piece` frames.
void feed_pieces(MeterRig& rig, bool speech, std::uint64_t frames, std::uint64_t piece) {
  for (std::uint64_t done = 0; done < frames; done += piece) {
    // The last piece is cut to what remains, so exactly `frames` are fed. A piece of 0 would never
    // advance the loop.
    std::uint64_t n = std::min(piece, frames - done);
    feed(rig, speech ? sine(n, rig.rate, rig.frames_fed) : silence(n));
  }
}

// The time is recorded before the flag is raised, so that a meter that sees the flag also finds
// the time. The frame may lie before audio that was already fed.
void request_stop_at(MeterRig& rig, std::uint64_t frame) {
  record_capture_stop_time_ns(*rig.shared, capture_time_ns(frames_to_duration(frame, rig.rate)));
  rig.stop_flag->store(true);
}

// Takes what is queued without waiting for more. std::get throws on an event that is not a chunk,
// so an unexpected end of capture fails the test.
std::vector<CaptureChunk> drain_chunks(MeterRig& rig) {
  std::vector<CaptureChunk> chunks;
  while (auto event = rig.receiver.try_recv()) chunks.push_back(std::get<CaptureChunk>(std::move(*event)));
  return chunks;
}

// Post-roll lasts at least 120 ms and at most 600 ms: 1,920 and 9,600 frames at 16,000, or 5,760
// and 28,800 at 48,000. Between the two it ends after 200 ms of silent windows. Silence before the
// stop counts towards these, so half a second of it leaves the minimum to decide, while none of it
// makes post-roll 3,200 frames long.
TEST(CaptureMeter, EndsPostRollOnSilenceOrAtItsLimit) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint64_t speech_frames;
    std::uint64_t silence_frames;  // after the speech, before the stop
    bool speech_after_stop;
    CaptureOutcome outcome;
    std::uint64_t post_roll_frames;
  };
  const std::vector<Case> cases = {
      {"steady speech reaches the limit", 16'000, 16'000, 0, true, CaptureOutcome::Maximum, 9'600},
      {"silence ends at 120 ms", 16'000, 16'000, 8'000, false, CaptureOutcome::Quiet, 1'920},
      {"quiet needs 200 ms of silent windows", 16'000, 16'000, 0, false, CaptureOutcome::Quiet, 3'200},
      {"no window before the stop", 16'000, 0, 0, false, CaptureOutcome::Quiet, 3'200},
      {"steady speech at 48 kHz", 48'000, 48'000, 0, true, CaptureOutcome::Maximum, 28'800},
      {"silence at 48 kHz", 48'000, 48'000, 24'000, false, CaptureOutcome::Quiet, 5'760},
      {"silence at 44.1 kHz", 44'100, 44'100, 22'050, false, CaptureOutcome::Quiet, 5'292},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterRig rig = make_rig(c.rate);
    // Ten milliseconds of frames, rounded up; 44,100 gives 441.
    const std::uint64_t window = (c.rate + 99) / 100;
    feed_pieces(rig, true, c.speech_frames, window);
    feed_pieces(rig, false, c.silence_frames, window);
    const std::uint64_t stop_frame = c.speech_frames + c.silence_frames;
    request_stop_at(rig, stop_frame);
    // Pieces of 1,000 frames, so post-roll ends inside a piece.
    for (int i = 0; i < 100 && !rig.shared->stopped.load(); ++i) feed_pieces(rig, c.speech_after_stop, 1'000, 1'000);

    ASSERT_TRUE(rig.shared->stopped.load());
    EXPECT_EQ(rig.shared->outcome.load(), static_cast<std::uint32_t>(c.outcome));
    EXPECT_EQ(rig.shared->post_roll_frames.load(), c.post_roll_frames);
    std::vector<CaptureChunk> chunks = drain_chunks(rig);
    ASSERT_FALSE(chunks.empty());
    std::uint64_t delivered = 0;
    for (const CaptureChunk& chunk : chunks) delivered += chunk.samples.size();
    // The sum comes out only if the chunk in which post-roll ends is cut at the last frame that
    // counts.
    EXPECT_EQ(delivered, stop_frame + c.post_roll_frames);
    // 1,920 frames arrive as pieces of 1,000 and 920. A remainder of 0 would mean that the last
    // piece was used whole, hence the 1,000.
    EXPECT_EQ(chunks.back().samples.size(), c.post_roll_frames % 1'000 == 0 ? 1'000 : c.post_roll_frames % 1'000);
    // With no audio before the stop there is nothing to learn from, and the threshold is the
    // minimum.
    if (c.speech_frames == 0) {
      EXPECT_EQ(rig.state.threshold, kMinimumSilenceThreshold);
    }

    // Once stopped, nothing more is measured or sent.
    feed(rig, sine(window, c.rate));
    EXPECT_FALSE(rig.receiver.try_recv().has_value());
  }
}

TEST(CaptureMeter, LearnsTheSilenceThresholdFromTheAudioBeforeTheStop) {
  MeterRig rig = make_rig(16'000);
  feed_pieces(rig, true, 16'000, 160);
  request_stop_at(rig, 16'000);
  // The meter acts on the stop when the next buffer comes, so one is needed here. Its window lies
  // after the stop and stays out of the histogram, which holds the 16,000 / 160 = 100 windows
  // before it.
  feed(rig, silence(160));
  // 100 speech windows of energy 0.045 (-13.5 dB): both percentiles fall in the bin at -14 dB.
  const double bin_energy = std::pow(10.0, -14.0 / 10.0);
  // The bin's energy is about 0.0398, so the threshold is a tenth of that, about 0.004: well below
  // the speech, yet above silence.
  EXPECT_NEAR(rig.state.threshold, 0.1 * bin_energy, 1e-12);
  EXPECT_EQ(rig.state.histogram_total, 100u);
}

TEST(CaptureMeter, AStopBeforeTheChunkCanEndPostRollInThatChunk) {
  MeterRig rig = make_rig(16'000);
  feed_pieces(rig, true, 16'000, 160);
  feed_pieces(rig, false, 16'000, 160);
  (void)drain_chunks(rig);
  request_stop_at(rig, 16'000);  // one second back
  feed(rig, std::vector<float>(160, 0.25f));
  EXPECT_EQ(rig.shared->outcome.load(), static_cast<std::uint32_t>(CaptureOutcome::Maximum));
  // 32,000 frames were fed and the stop lies at frame 16,000, so the first new sample is the
  // 16,001st after it. That is past the limit of 9,600, so post-roll ends on this sample and the
  // other 159 are cut off.
  EXPECT_EQ(rig.shared->post_roll_frames.load(), 16'001u);
  std::vector<CaptureChunk> chunks = drain_chunks(rig);
  ASSERT_EQ(chunks.size(), 1u);
  // The chunk ends with the sample that ended post-roll, and its level covers only that one.
  EXPECT_EQ(chunks[0].samples.size(), 1u);
  EXPECT_FLOAT_EQ(chunks[0].level, 0.25f);
  EXPECT_FLOAT_EQ(read_capture_level(*rig.level), 0.25f);
}

TEST(CaptureMeter, PlacesChunksOnTheTimelineAndAnchorsThem) {
  MeterRig rig = make_rig(16'000);
  // A device callback half a second after the start, for a buffer of 10 ms.
  measure_capture_levels(rig.state, sine(160, 16'000), {0, 500'000'000}, {0, 10'000'000}, CaptureTime{});
  measure_capture_levels(rig.state, sine(160, 16'000, 160), {0, 512'000'000}, {0, 10'000'000},
                         CaptureTime{0, 10'000'000});
  std::vector<CaptureChunk> chunks = drain_chunks(rig);
  ASSERT_EQ(chunks.size(), 2u);
  // The callback comes at the end of its buffer: 500 - 10 = 490 ms. The second chunk starts at 500
  // ms, where the 160 frames of the first end, although 512 ms less its own 10 ms would give 502.
  EXPECT_EQ(chunks[0].start, (CaptureTime{0, 490'000'000}));
  EXPECT_EQ(chunks[1].start, (CaptureTime{0, 500'000'000}));
  EXPECT_EQ(chunks[1].sample_rate, 16'000u);
  EXPECT_EQ(chunks[1].missed_frames, 0u);
  EXPECT_FALSE(chunks[1].after_gap);
  // A buffer of 10 ms holds 2.2 periods of 220 Hz, not a whole number, so the level only comes
  // near 0.212.
  EXPECT_NEAR(chunks[1].level, kSpeechAmplitude / std::sqrt(2.0), 0.01);
  EXPECT_EQ(rig.shared->sample_rate.load(), 16'000u);
  auto cue = lock(rig.shared->cue);
  ASSERT_TRUE(cue);
  // The anchor ties a moment to a frame number: 160 frames were measured before 500 ms.
  EXPECT_EQ((*cue)->anchor_start, (CaptureTime{0, 500'000'000}));
  EXPECT_EQ((*cue)->anchor_frames, 160u);
  EXPECT_EQ((*cue)->anchor_rate, 16'000u);
}

// Where a standard capture sets an error, a meeting capture goes on: lost frames are counted, and
// the next chunk that fits reports them, here 200 + 300 = 500.
TEST(CaptureMeter, AMeetingCaptureTurnsAFullChannelIntoAGap) {
  MeterRig rig = make_rig(16'000, CaptureMode::Meeting, 2);
  feed(rig, sine(160, 16'000));
  feed(rig, sine(160, 16'000));
  feed(rig, sine(200, 16'000));  // dropped
  feed(rig, sine(300, 16'000));  // dropped
  EXPECT_EQ(rig.error->load(), 0u);
  // Emptying the channel also makes room for the chunk that will carry the gap.
  EXPECT_EQ(drain_chunks(rig).size(), 2u);
  feed(rig, sine(160, 16'000));
  std::vector<CaptureChunk> after = drain_chunks(rig);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].missed_frames, 500u);
  EXPECT_TRUE(after[0].after_gap);

  // A gap that no later chunk reports becomes the trailing gap when the stream goes.
  feed(rig, sine(160, 16'000));
  feed(rig, sine(160, 16'000));
  feed(rig, sine(480, 16'000));  // dropped: starts at frame 1,300
  store_trailing_gap(rig.state);
  auto gap = lock(*rig.trailing_gap);
  ASSERT_TRUE(gap);
  ASSERT_TRUE((*gap)->has_value());
  // Lost frames keep their place on the timeline: 980 frames up to the chunk after the first gap,
  // then 320 more, give 1,300, or 81.25 ms. The 480 lost ones end at 1,780 / 16,000 = 111.25 ms.
  EXPECT_EQ((**gap)->start, (CaptureTime{0, 81'250'000}));
  EXPECT_EQ((**gap)->end, (CaptureTime{0, 111'250'000}));
  EXPECT_EQ((**gap)->missed_frames, 480u);
  EXPECT_EQ((**gap)->sample_rate, 16'000u);
}

TEST(CaptureMeter, AFullChannelOrAMissingReceiverSetsTheErrorOnce) {
  {
    MeterRig rig = make_rig(16'000, CaptureMode::Standard, 1);
    feed(rig, sine(160, 16'000));
    feed(rig, sine(160, 16'000));
    EXPECT_EQ(rig.error->load(), static_cast<std::uint32_t>(CaptureErrorCode::ChannelFull));
    (void)drain_chunks(rig);
    // With the error set, chunks are measured but no longer sent.
    feed(rig, std::vector<float>(160, 0.5f));
    EXPECT_FALSE(rig.receiver.try_recv().has_value());
    EXPECT_FLOAT_EQ(read_capture_level(*rig.level), 0.5f);
  }
  {
    MeterRig rig = make_rig(16'000);
    { Receiver<CaptureEvent> gone = std::move(rig.receiver); }
    feed(rig, sine(160, 16'000));
    EXPECT_EQ(rig.error->load(), static_cast<std::uint32_t>(CaptureErrorCode::ReceiverGone));
    // Another code is put in by hand, so that a second report of the missing receiver would show
    // by overwriting it.
    rig.error->store(static_cast<std::uint32_t>(CaptureErrorCode::StreamError));
    feed(rig, sine(160, 16'000));
    EXPECT_EQ(rig.error->load(), static_cast<std::uint32_t>(CaptureErrorCode::StreamError));
  }
}

// After an error the meter still measures, but here it does not: the level stays at the 0.5 of the
// first chunk. Stopped and aborted are separate flags, and either one is enough.
TEST(CaptureMeter, DeliversNothingOnceStoppedOrAborted) {
  for (bool abort : {false, true}) {
    MeterRig rig = make_rig(16'000);
    feed(rig, std::vector<float>(160, 0.5f));
    (abort ? *rig.shared->abort_flag : rig.shared->stopped).store(true);
    feed(rig, std::vector<float>(160, 0.9f));
    EXPECT_EQ(drain_chunks(rig).size(), 1u);
    EXPECT_FLOAT_EQ(read_capture_level(*rig.level), 0.5f);
  }
}

}  // namespace
}  // namespace murmlet
