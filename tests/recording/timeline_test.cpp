/*
 * Feeds made-up audio through the whole recording path and checks what comes out at 16 kHz. Input
 * at a device's rate goes through a timeline segment, which resamples it and numbers its outputs.
 * Those outputs are placed by index on a ring or, if the mixer has already passed them, on a late
 * list. The mixer takes blocks from the microphone and system timelines, mixes them and writes
 * three track files, which the last tests read back as WAV. Indexes count 16 kHz samples from the
 * start of the meeting, so a test can work out where any sample must land.
 */
#include "recording/timeline.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/saved_wav.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::TempDir;

// The sine starts at phase zero with sample i at time i / rate, so the same tone made at 16 kHz is
// the exact expectation for one resampled from another rate.
std::vector<float> timeline_tone(double frequency, std::uint32_t rate, std::size_t count, double amplitude = 0.5) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
  }
  return samples;
}

// The segment has to be opened before any resampling, and its start time fixes the index of the
// first output.
SourceTimeline timeline_at(std::uint32_t rate, double start_seconds = 0.0) {
  SourceTimeline timeline;
  timeline.segment = begin_timeline_segment(start_seconds, rate);
  return timeline;
}

// Everything a segment gives for `input`, fed in pieces of `piece` samples, then closed.
ResampledAudio resample_in_pieces(std::uint32_t rate, const std::vector<float>& input, std::size_t piece) {
  SourceTimeline timeline = timeline_at(rate);
  ResampledAudio all;
  bool first = true;
  // Joins the parts and checks that none leaves a gap or overlap. A part with no samples is
  // checked as well, so even a call that yields nothing has to report the index where the next
  // output will go.
  const auto take = [&](const ResampledAudio& part) {
    if (first) all.first_index = part.first_index;
    first = false;
    EXPECT_EQ(part.first_index, all.first_index + all.samples.size()) << "outputs must follow each other";
    all.samples.insert(all.samples.end(), part.samples.begin(), part.samples.end());
  };
  // The piece size must not be zero, or the loop would never advance. The last piece may be
  // shorter than the others.
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t count = std::min(piece, input.size() - at);
    take(resample_to_timeline(timeline, std::span(input).subspan(at, count), false));
  }
  // The resampler holds back outputs whose later input has not come yet. This empty final call
  // releases them; without it the end of the audio would be missing.
  take(resample_to_timeline(timeline, {}, true));
  return all;
}

// The span must not be empty, since the mean would then divide zero by zero.
double rms_of(std::span<const float> samples) {
  double sum = 0.0;
  for (float s : samples) sum += double{s} * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Covers two rates above the output rate, one equal to it and one below it, so the filter is tried
// when reducing, keeping and raising the rate.
TEST(TimelineResampler, KeepsAToneAtEveryInputRate) {
  for (std::uint32_t rate : {48'000u, 44'100u, 16'000u, 8'000u}) {
    SCOPED_TRACE(rate);
    const auto input = timeline_tone(440.0, rate, rate);  // one second
    SourceTimeline timeline = timeline_at(rate);
    auto out = resample_to_timeline(timeline, input, true);
    EXPECT_EQ(out.first_index, 0u);
    ASSERT_NEAR(static_cast<double>(out.samples.size()), 16'000.0, 1.0);
    const auto expected = timeline_tone(440.0, 16'000, out.samples.size());
    // Away from the edges, where the first and last samples are repeated.
    double worst = 0.0;
    // Leaves out 200 samples, or 12.5 ms, at either end. Adding to u instead of subtracting from
    // the size keeps the unsigned comparison from wrapping.
    for (std::size_t u = 200; u + 200 < out.samples.size(); ++u) {
      worst = std::max(worst, std::abs(double{out.samples[u]} - expected[u]));
    }
    EXPECT_LT(worst, 0.002) << "the tone changed by " << worst;
  }
}

// The cutoff is 0.94 x 8,000 = 7,520 Hz. At 16 kHz input and output rates are equal, so a
// resampler that merely copied would let 7,900 Hz through whole. Without filtering, 12,000 Hz
// would fold down to 4,000 Hz and 9,000 Hz to 7,000 Hz, and the level would stay high.
TEST(TimelineResampler, FiltersWhatLiesAboveTheCutoffAlsoAtSixteenKilohertz) {
  struct Case {
    std::uint32_t rate;
    double frequency;      // above 0.94 of the 8 kHz limit: must not pass (nor alias)
    double largest_share;  // of the input's level; a copy would keep all of it
  };
  for (const Case& c : {Case{16'000, 7'900.0, 0.25}, Case{48'000, 12'000.0, 0.1}, Case{44'100, 9'000.0, 0.1}}) {
    SCOPED_TRACE(c.rate);
    const auto input = timeline_tone(c.frequency, c.rate, c.rate);
    SourceTimeline timeline = timeline_at(c.rate);
    auto out = resample_to_timeline(timeline, input, true);
    // Has to hold before the next line, where taking 400 from a smaller unsigned size would wrap.
    ASSERT_GT(out.samples.size(), 1'000u);
    const double level = rms_of(std::span(out.samples).subspan(200, out.samples.size() - 400));
    EXPECT_LT(level, c.largest_share * rms_of(input)) << "the tone came through at " << level;
  }
}

TEST(TimelineResampler, PiecesGiveTheSameSamplesAsOneCall) {
  for (std::uint32_t rate : {48'000u, 44'100u, 16'000u, 8'000u}) {
    SCOPED_TRACE(rate);
    // The 37 extra samples make the length no multiple of a 10 ms piece, so the last piece is a
    // short one at each of the four rates.
    auto input = timeline_tone(1'000.0, rate, 2 * rate + 37);
    for (std::size_t i = 0; i < input.size(); i += 97) input[i] += 0.3F;  // not just one tone
    const auto whole = resample_in_pieces(rate, input, input.size());
    const auto pieces = resample_in_pieces(rate, input, rate / 100);
    EXPECT_EQ(pieces.first_index, whole.first_index);
    ASSERT_EQ(pieces.samples.size(), whole.samples.size());
    // Compares floats exactly, not within a tolerance: where the input happens to be cut must not
    // influence the arithmetic at all.
    EXPECT_TRUE(pieces.samples == whole.samples) << "the samples differ between one call and 10 ms pieces";
  }
}

// A start of 1.25 s gives index 1.25 x 16,000 = 20,000, and 4,800 inputs at 48 kHz last 0.1 s,
// which makes 1,600 outputs. A single NaN reaching the filter would spread to every output
// computed from it, so bad values have to be replaced before filtering.
TEST(TimelineResampler, StartsAtTheFirstSampleAfterTheSegmentStartAndSanitisesInput) {
  SourceTimeline timeline = timeline_at(48'000, 1.25);
  // All start as NaN, then the even ones become 7. After cleaning, the input reads 1, 0, 1, 0 and
  // so on.
  std::vector<float> input(4'800, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t i = 0; i < input.size(); i += 2) input[i] = 7.0F;  // clamped to 1
  auto out = resample_to_timeline(timeline, input, true);
  EXPECT_EQ(out.first_index, 20'000u);
  ASSERT_EQ(out.samples.size(), 1'600u);
  for (float s : out.samples) {
    ASSERT_TRUE(std::isfinite(s));
    ASSERT_LE(std::abs(s), 1.0F);
  }
  // Alternate 1 and 0 at 48 kHz is 0.5 plus a 24 kHz tone the filter removes.
  EXPECT_NEAR(out.samples[800], 0.5, 0.01);
}

// Runs 360,000 pieces of 441 samples. A rounding error repeated in each piece would add up here to
// more than the one sample allowed in 57.6 million.
TEST(TimelineResampler, AnHourOfPiecesGivesAnHourOfSamplesInBoundedMemory) {
  const std::uint32_t rate = 44'100;
  const auto piece = timeline_tone(440.0, rate, rate / 100);
  SourceTimeline timeline = timeline_at(rate);
  std::uint64_t produced = 0;
  std::size_t largest_input = 0;
  std::uint64_t next = 0;
  for (int i = 0; i < 3'600 * 100; ++i) {
    auto out = resample_to_timeline(timeline, piece, false);
    ASSERT_EQ(out.first_index, next);
    next += out.samples.size();
    produced += out.samples.size();
    // Measured after the call, so it shows what the segment keeps for later. The limit is little
    // more than two pieces of 441 samples, which a buffer that is never trimmed would pass within
    // three calls.
    largest_input = std::max(largest_input, timeline.segment->input.size());
  }
  produced += resample_to_timeline(timeline, {}, true).samples.size();
  EXPECT_NEAR(static_cast<double>(produced), 3'600.0 * 16'000.0, 1.0);
  EXPECT_LT(largest_input, 1'000u) << "the input ring must be trimmed as output is produced";
}

// One block of `count` samples at `first_index`, offered to a timeline whose mixer stands at
// `mixer_position`. Samples before that position are late and the rest go to the ring.
struct PlaceCase {
  const char* what;
  // The end of what has been placed so far. A block may start at it or after it, but not before.
  std::uint64_t watermark;
  std::uint64_t waiting_late;  // samples already in the late list
  std::uint64_t mixer_position;
  std::uint64_t first_index;
  std::uint64_t count;
  // Empty when the block has to be accepted; otherwise the exact message.
  std::optional<std::string> error;
  std::uint64_t late_count = 0;  // what goes to the late list
  // Counted from the mixer position and including the silence that fills a gap: a block of 10 at
  // index 1,000 with the mixer at 0 gives 1,010.
  std::uint64_t ring_size = 0;
};

TEST(Timeline, PlacesBlocksOnTheRingOrTheLateListWithinSixSeconds) {
  // Six seconds are 96,000 samples. With 95,000 already late, 1,000 more just fit and 1,001 are
  // refused. On the ring, a block ending at 112,000 with the mixer at 16,000 fills exactly 96,000.
  // In the partly late row, samples 900 to 999 go to the late list and 1,000 to 1,099 to the ring.
  // In the last row the end would wrap round to 6 and look harmless, so the overflow has to be
  // caught before the other limits are compared.
  const std::vector<PlaceCase> cases = {
      {"nothing", 0, 0, 0, 5, 0, std::nullopt, 0, 0},
      {"before the watermark", 1'000, 0, 0, 999, 10,
       "Audio device buffers overlapped on the meeting timeline; partial files are preserved."},
      {"at the watermark", 1'000, 0, 0, 1'000, 10, std::nullopt, 0, 1'010},
      {"partly late", 0, 0, 1'000, 900, 200, std::nullopt, 100, 100},
      {"wholly late", 0, 0, 1'000, 500, 200, std::nullopt, 200, 0},
      {"late audio up to six seconds", 0, 95'000, 100'000, 99'000, 1'000, std::nullopt, 1'000, 0},
      {"late audio reaching 96,001 samples", 0, 95'000, 100'000, 98'999, 1'001,
       "Late audio exceeded the six-second timing buffer."},
      {"six seconds ahead", 0, 0, 16'000, 16'000 + 95'000, 1'000, std::nullopt, 0, 96'000},
      {"seven seconds ahead", 0, 0, 0, 7 * 16'000, 160,
       "Meeting audio exceeded the six-second timing buffer; partial files are preserved."},
      {"a length past the 64-bit range", 0, 0, 0, UINT64_MAX - 3, 10, "Invalid audio buffer size."},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    SourceTimeline timeline;
    timeline.write_watermark = c.watermark;
    // A single waiting block holds all these samples, so the limit must count samples and not
    // blocks.
    if (c.waiting_late > 0) timeline.late.push_back({0, std::vector<float>(c.waiting_late, 0.1F)});
    std::vector<float> samples(c.count);
    // A rising ramp that never holds zero, so a sample in the wrong place differs both from its
    // neighbours and from silence.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1) / 100'000.0F;
    auto placed = place_on_timeline(timeline, c.first_index, samples, c.mixer_position);
    if (c.error) {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().message, *c.error);
      EXPECT_EQ(timeline.write_watermark, c.watermark) << "a refused block changes nothing";
      EXPECT_EQ(timeline.late.size(), c.waiting_late > 0 ? 1u : 0u);
      EXPECT_TRUE(timeline.ring.empty());
      continue;
    }
    ASSERT_TRUE(placed) << placed.error().message;
    // An empty block at index 5 leaves the watermark at 0; moving it would refuse later audio for
    // samples that never came.
    EXPECT_EQ(timeline.write_watermark, c.count == 0 ? c.watermark : c.first_index + c.count);
    EXPECT_EQ(timeline.ring.size(), c.ring_size);
    if (c.late_count > 0) {
      ASSERT_EQ(timeline.late.size(), c.waiting_late > 0 ? 2u : 1u);
      const LateAudioBlock& late = timeline.late.back();
      EXPECT_EQ(late.index, c.first_index);
      ASSERT_EQ(late.samples.size(), c.late_count);
      EXPECT_EQ(late.samples.front(), samples.front());
    }
    // Also skips the empty block, which has no last sample to look at.
    if (c.late_count < c.count) {
      // The first sample that is not late lands at its own offset from the mixer position.
      const std::uint64_t offset = std::max(c.first_index, c.mixer_position) - c.mixer_position;
      EXPECT_EQ(timeline.ring[offset], samples[c.late_count]);
      EXPECT_EQ(timeline.ring.back(), samples.back());
      // The place just before the block belongs to a gap no source filled, and must hold silence.
      if (offset > 0) {
        EXPECT_EQ(timeline.ring[offset - 1], 0.0F);
      }
    }
  }
}

// The ring holds 0, 0, 0.5, 0.25. The first block takes three of these; the second gets the one
// left and is padded to full length, so a caller receives the size it asked for even when the ring
// runs dry.
TEST(Timeline, TakesBlocksFromTheRingAndSilenceWhereItHasNone) {
  SourceTimeline timeline;
  ASSERT_TRUE(place_on_timeline(timeline, 2, std::vector<float>{0.5F, 0.25F}, 0));
  EXPECT_EQ(take_timeline_block(timeline, 3), (std::vector<float>{0.0F, 0.0F, 0.5F}));
  EXPECT_EQ(take_timeline_block(timeline, 3), (std::vector<float>{0.25F, 0.0F, 0.0F}));
  EXPECT_TRUE(timeline.ring.empty());
}

// The level is a root mean square over cleaned samples. NaN and infinity count as 0 but still
// count in the length, so NaN and 1 give the root of 1/2. Finite values are clamped to 1 first, so
// 2 and -3 give 1. An empty block gives 0 instead of a division by zero.
TEST(Timeline, MeasuresBlockLevels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> samples;
    float level;
  };
  const std::vector<Case> cases = {
      {{}, 0.0F},
      {{nan, nan}, 0.0F},
      {{nan, 1.0F}, std::sqrt(0.5F)},
      {{2.0F, -3.0F}, 1.0F},
      {{0.5F, -0.5F}, 0.5F},
      {{std::numeric_limits<float>::infinity(), 0.0F}, 0.0F},
  };
  for (const Case& c : cases) EXPECT_NEAR(block_level(c.samples), c.level, 1e-6) << c.samples.size();
}

// A single source passes through unscaled. For both, x = 1.65 x microphone + 0.55 x system, and
// the result is x / (1 + |x|), which cannot reach 1 in either direction. For 0.5 and -0.5, x is
// 0.825 - 0.275 = 0.55.
TEST(Timeline, MixesBySourceModeWithASoftClipForBoth) {
  struct Case {
    RecorderMode mode;
    float microphone;
    float system;
    float mixed;
  };
  const std::vector<Case> cases = {
      {RecorderMode::Microphone, 0.3F, 0.9F, 0.3F},     {RecorderMode::System, 0.3F, 0.9F, 0.9F},
      {RecorderMode::Both, 1.0F, 1.0F, 0.6875F},  // 2.2 / 3.2
      {RecorderMode::Both, 0.5F, -0.5F, 0.55F / 1.55F}, {RecorderMode::Both, -1.0F, -1.0F, -0.6875F},
  };
  for (const Case& c : cases) EXPECT_NEAR(mix_sample(c.mode, c.microphone, c.system), c.mixed, 1e-6);
}

// Gives a mixer three real track files to write to. The folder is declared first and therefore
// destroyed last, after the mixer that holds the tracks.
struct MixerFiles {
  TempDir dir;
  TimelineMixer mixer;

  explicit MixerFiles(RecorderMode mode) {
    mixer.mode = mode;
    auto mixed = create_track_file(dir / "m.wav");
    auto microphone = create_track_file(dir / "m.mic.wav");
    auto system = create_track_file(dir / "m.system.wav");
    EXPECT_TRUE(mixed && microphone && system);
    mixer.mixed = std::move(*mixed);
    mixer.microphone = std::move(*microphone);
    mixer.system = std::move(*system);
  }

  std::vector<float> samples_of(const TrackWriter& track) {
    // The reader goes by the length in the header, which lags behind the samples until it is
    // rewritten. The cast is needed because the rewrite takes a writer that is not const.
    EXPECT_TRUE(finalize_track_header(const_cast<TrackWriter&>(track)));
    auto reader = open_wav_sample_reader(track.path);
    EXPECT_TRUE(reader) << reader.error().message;
    std::vector<float> samples;
    while (reader) {
      auto sample = next_wav_sample(*reader);
      if (!sample) break;
      EXPECT_TRUE(*sample);
      samples.push_back(sample->value_or(0.0F));
    }
    return samples;
  }
};

// Blocks are 800 samples. Of 2,000 the first call mixes two blocks and leaves 400 waiting. The
// final call goes on from 1,600 to 2,500, where the last 500 samples are silence.
TEST(TimelineMixer, WritesTheThreeTracksInBlocksAndKeepsTheLevels) {
  MixerFiles files(RecorderMode::Both);
  TimelineMixer& mixer = files.mixer;
  ASSERT_TRUE(place_on_timeline(mixer.microphone_timeline, 0, std::vector<float>(2'000, 1.0F), 0));
  ASSERT_TRUE(place_on_timeline(mixer.system_timeline, 0, std::vector<float>(2'000, 1.0F), 0));
  // Not final: whole blocks only.
  ASSERT_TRUE(mix_timeline(mixer, 2'000, false));
  EXPECT_EQ(mixer.position, 1'600u);
  EXPECT_NEAR(mixer.mixed_level->load(), 0.6875F, 1e-6);
  EXPECT_NEAR(mixer.source_levels->microphone.load(), 1.0F, 1e-6);
  // Final: up to the target, and past what the sources gave with silence.
  ASSERT_TRUE(mix_timeline(mixer, 2'500, true));
  EXPECT_EQ(mixer.position, 2'500u);
  // The level is that of the latest block, here samples 2,400 to 2,499, which lie wholly past the
  // sources' audio.
  EXPECT_EQ(mixer.mixed_level->load(), 0.0F);

  for (const TrackWriter* track : {&mixer.mixed, &mixer.microphone, &mixer.system}) {
    EXPECT_EQ(track->samples_written, 2'500u) << track->path;
  }
  const auto mixed = files.samples_of(mixer.mixed);
  const auto microphone = files.samples_of(mixer.microphone);
  ASSERT_EQ(mixed.size(), 2'500u);
  ASSERT_EQ(microphone.size(), 2'500u);
  EXPECT_NEAR(mixed[0], 0.6875, 1.0 / 32767);
  EXPECT_NEAR(mixed[1'999], 0.6875, 1.0 / 32767);
  EXPECT_EQ(mixed[2'000], 0.0F);
  EXPECT_NEAR(microphone[1'999], 1.0, 1.0 / 32767);
}

// The mixer writes silence for the microphone's missing second, then has to replace it in both the
// microphone track and the mixed track once the audio arrives.
TEST(TimelineMixer, PatchesAChunkThatArrivesASecondLateAtItsOwnIndex) {
  MixerFiles files(RecorderMode::Both);
  TimelineMixer& mixer = files.mixer;
  ASSERT_TRUE(place_on_timeline(mixer.system_timeline, 0, std::vector<float>(48'000, 0.5F), 0));
  ASSERT_TRUE(place_on_timeline(mixer.microphone_timeline, 0, std::vector<float>(16'000, 0.25F), 0));
  ASSERT_TRUE(mix_timeline(mixer, 32'000, false));
  ASSERT_EQ(mixer.position, 32'000u);

  // The microphone's second second arrives when the mixer is already past it.
  ASSERT_TRUE(place_on_timeline(mixer.microphone_timeline, 16'000, std::vector<float>(16'000, 0.8F), mixer.position));
  ASSERT_EQ(mixer.microphone_timeline.late.size(), 1u);
  // The call that mixes the third second also works off the late list.
  ASSERT_TRUE(mix_timeline(mixer, 48'000, false));
  EXPECT_TRUE(mixer.microphone_timeline.late.empty());

  const auto mixed = files.samples_of(mixer.mixed);
  const auto microphone = files.samples_of(mixer.microphone);
  ASSERT_EQ(mixed.size(), 48'000u);
  ASSERT_EQ(microphone.size(), 48'000u);
  const double step = 1.0 / 32767;
  // The samples on either side of the patch, 15,999 and 32,000, show that it neither starts early
  // nor runs on.
  EXPECT_NEAR(microphone[15'999], 0.25, step);
  EXPECT_NEAR(microphone[16'000], 0.8, step);
  EXPECT_NEAR(microphone[31'999], 0.8, step);
  EXPECT_NEAR(microphone[32'000], 0.0, step);
  // The mixed track is re-mixed from the system track as written: 1.65 x 0.8 + 0.55 x 0.5, clipped.
  const double remixed = 1.595 / 2.595;
  // Twice the usual tolerance, as the system samples were already rounded once when they were
  // written to their own track.
  EXPECT_NEAR(mixed[15'999], (1.65 * 0.25 + 0.275) / (1.65 * 0.25 + 0.275 + 1), 2 * step);
  EXPECT_NEAR(mixed[16'000], remixed, 2 * step);
  EXPECT_NEAR(mixed[31'999], remixed, 2 * step);
  EXPECT_NEAR(mixed[32'000], 0.275 / 1.275, 2 * step);
}

// The mixer itself must draw the held-back outputs from an ending segment, since no further device
// input will push them out.
TEST(TimelineMixer, ASourceThatEndsIsFlushedAndItsSegmentClosed) {
  MixerFiles files(RecorderMode::Microphone);
  TimelineMixer& mixer = files.mixer;
  mixer.microphone_timeline = timeline_at(48'000);
  const auto input = std::vector<float>(4'800, 0.5F);  // 100 ms
  auto out = resample_to_timeline(mixer.microphone_timeline, input, false);
  ASSERT_TRUE(place_on_timeline(mixer.microphone_timeline, out.first_index, out.samples, 0));
  ASSERT_LT(mixer.microphone_timeline.write_watermark, 1'600u) << "the lookahead holds back the last outputs";
  // Before the target reaches the end of the input the segment stays open.
  ASSERT_TRUE(mix_timeline(mixer, 800, false));
  EXPECT_TRUE(mixer.microphone_timeline.segment);
  ASSERT_TRUE(mix_timeline(mixer, 1'600, true));
  EXPECT_FALSE(mixer.microphone_timeline.segment);
  // 100 ms make 1,600 outputs, so the flush placed all those still missing.
  EXPECT_EQ(mixer.microphone_timeline.write_watermark, 1'600u);
  const auto mixed = files.samples_of(mixer.mixed);
  ASSERT_EQ(mixed.size(), 1'600u);
  // The last input sample is repeated past the end, so the final outputs stay at 0.5 and do not
  // fade towards zero.
  EXPECT_NEAR(mixed[1'599], 0.5, 0.01);
}

// At the end of a recording one broken track must not cost the other two their remaining audio, so
// a final mix carries on and still returns the error.
TEST(TimelineMixer, AFinalMixGoesOnToTheTargetAfterAnError) {
  MixerFiles files(RecorderMode::Both);
  TimelineMixer& mixer = files.mixer;
  // The microphone track's file is closed under the mixer: every write to it fails (EBADF).
  close_track_writer(mixer.microphone);
  ASSERT_TRUE(place_on_timeline(mixer.system_timeline, 0, std::vector<float>(1'600, 0.5F), 0));
  auto without_final = mix_timeline(mixer, 1'600, false);
  ASSERT_FALSE(without_final);
  EXPECT_TRUE(without_final.error().message.starts_with("Cannot write meeting audio "))
      << without_final.error().message;
  // The position moves past the failed block, so the next call starts at 800 and does not mix that
  // block again.
  EXPECT_EQ(mixer.position, 800u) << "without final the first failing block ends the call";
  auto with_final = mix_timeline(mixer, 2'500, true);
  ASSERT_FALSE(with_final);
  EXPECT_TRUE(with_final.error().message.starts_with("Cannot write meeting audio ")) << with_final.error().message;
  EXPECT_EQ(mixer.position, 2'500u);
  // Both healthy tracks have their full length, including the block in which the microphone write
  // failed.
  EXPECT_EQ(mixer.mixed.samples_written, 2'500u);
  EXPECT_EQ(mixer.system.samples_written, 2'500u);
}

}  // namespace
}  // namespace murmlet
