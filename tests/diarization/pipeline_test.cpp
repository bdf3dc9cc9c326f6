#include "diarization/pipeline.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>

namespace murmlet {
namespace {

constexpr std::size_t kHidden = kDiarizationHiddenSize;

DiarizationConstants pinned_constants() {
  DiarizationConstants constants;
  constants.hidden_size = 512;
  constants.subsampling_factor = 8;
  constants.num_speakers = 8;
  constants.chunk_length = 340;
  constants.chunk_right_context = 40;
  constants.fifo_length = 40;
  constants.speaker_cache_update_period = 300;
  constants.speaker_cache_length = 264;
  constants.speaker_cache_silence_frames_per_speaker = 1;
  constants.prediction_score_threshold = 0.25f;
  constants.latest_frames_score_boost = static_cast<float>(0.05);
  for (std::size_t i = 0; i < kHidden; ++i) constants.silence_embeds[i] = -7.0f;
  constants.speaker_cache_length_per_speaker = 32;
  constants.min_positive_scores = 16;
  constants.strong_boost_count = 24;
  constants.weak_boost_count = 48;
  return constants;
}

TEST(DiarizationChunkPlan, CoversTheSignalInChunksOf340EncoderFrames) {
  struct Case {
    std::size_t samples;
    std::size_t mel_frames;
    std::size_t encoder_frames;
    std::vector<DiarizationChunk> chunks;
  };
  const Case cases[] = {
      // Three seconds: one chunk of 301 mel frames, told as 300.
      {48'000, 301, 38, {{0, 38, 0, 301, 300, -256, 48'512}}},
      // 27.2 seconds: 2,721 mel frames make 341 encoder frames, the last one a chunk of its own.
      {435'200, 2'721, 341, {{0, 340, 0, 2'721, 2'720, -256, 435'712}, {340, 341, 2'720, 2'721, 0, 434'944, 512}}},
      // Nothing at all still makes one chunk of one frame.
      {0, 1, 1, {{0, 1, 0, 1, 0, -256, 512}}},
      // Long audio: the right context of 40 encoder frames is taken from the next chunk.
      {1'000'000,
       6'251,
       782,
       {{0, 340, 0, 3'040, 3'040, -256, 486'752},
        {340, 680, 2'720, 5'760, 3'040, 434'944, 486'752},
        {680, 782, 5'440, 6'251, 810, 870'144, 130'112}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diarization_mel_frames(c.samples), c.mel_frames) << c.samples;
    EXPECT_EQ(diarization_encoder_frames(c.mel_frames), c.encoder_frames) << c.samples;
    const auto chunks = plan_diarization_chunks(c.samples);
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.samples;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const DiarizationChunk& got = chunks[i];
      const DiarizationChunk& want = c.chunks[i];
      EXPECT_EQ(got.encoder_begin, want.encoder_begin) << c.samples << " chunk " << i;
      EXPECT_EQ(got.encoder_end, want.encoder_end) << c.samples << " chunk " << i;
      EXPECT_EQ(got.mel_begin, want.mel_begin) << c.samples << " chunk " << i;
      EXPECT_EQ(got.mel_end, want.mel_end) << c.samples << " chunk " << i;
      EXPECT_EQ(got.mel_length, want.mel_length) << c.samples << " chunk " << i;
      EXPECT_EQ(got.window_begin, want.window_begin) << c.samples << " chunk " << i;
      EXPECT_EQ(got.window_length, want.window_length) << c.samples << " chunk " << i;
    }
  }
}

TEST(DiarizationPreemphasis, KeepsTheFirstSampleAndZeroPadding) {
  const std::vector<float> signal = {1.0f, 2.0f, 4.0f};
  // The window starts 256 samples before the signal and runs 96 + 160 past the frame's start.
  const auto window = preemphasized_window(signal, plan_diarization_chunks(signal.size()).front());
  ASSERT_EQ(window.size(), 512u);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(window[i], 0.0f) << i;
  EXPECT_EQ(window[256], 1.0f);
  EXPECT_FLOAT_EQ(window[257], 2.0f - 0.97f * 1.0f);
  EXPECT_FLOAT_EQ(window[258], 4.0f - 0.97f * 2.0f);
  for (std::size_t i = 259; i < window.size(); ++i) ASSERT_EQ(window[i], 0.0f) << i;

  // A later window's first sample is still emphasised against the sample before it.
  std::vector<float> long_signal(435'200);
  std::iota(long_signal.begin(), long_signal.end(), 0.0f);
  const auto second = plan_diarization_chunks(long_signal.size())[1];
  const auto tail = preemphasized_window(long_signal, second);
  EXPECT_FLOAT_EQ(tail[0], 434'944.0f - 0.97f * 434'943.0f);
}

TEST(DiarizationLogistic, StaysFiniteAtTheExtremes) {
  struct Case {
    float x;
    float expected;
  };
  const Case cases[] = {{0.0f, 0.5f},
                        {20.0f, 1.0f / (1.0f + std::exp(-20.0f))},
                        {-20.0f, std::exp(-20.0f) / (1.0f + std::exp(-20.0f))},
                        {-100.0f, std::exp(-100.0f)}};
  for (const Case& c : cases) {
    const float got = diarization_logistic(c.x);
    EXPECT_TRUE(std::isfinite(got)) << c.x;
    EXPECT_FLOAT_EQ(got, c.expected) << c.x;
  }
  EXPECT_GT(diarization_logistic(-20.0f), 0.0f);
  EXPECT_LT(diarization_logistic(-20.0f), 1e-8f);
  EXPECT_GT(diarization_logistic(-100.0f), 0.0f);
}

TEST(DiarizationFrameProbabilities, AverageEachFramesEightRows) {
  // Two frames; in the first, slot 3 is on in half of its rows.
  std::vector<float> logits(2 * 8 * 8, -100.0f);
  for (std::size_t row = 0; row < 4; ++row) logits[row * 8 + 3] = 100.0f;
  for (std::size_t row = 8; row < 16; ++row) logits[row * 8 + 0] = 0.0f;
  const auto p = diarization_frame_probabilities(logits, 2);
  ASSERT_EQ(p.size(), 16u);
  EXPECT_FLOAT_EQ(p[3], 0.5f);
  EXPECT_FLOAT_EQ(p[8 + 0], 0.5f);
  EXPECT_LT(p[0], 1e-30f);
}

std::vector<float> frames_embeddings(std::size_t first, std::size_t count) {
  std::vector<float> embeddings(count * kHidden);
  for (std::size_t f = 0; f < count; ++f) std::fill_n(embeddings.begin() + f * kHidden, kHidden, float(first + f));
  return embeddings;
}

TEST(DiarizationStreamingUpdate, FillsTheFifoThenMovesFramesToTheCache) {
  const DiarizationConstants constants = pinned_constants();
  struct Case {
    std::size_t chunk_frames;
    std::size_t fifo_after;
    std::size_t cache_after;
    bool compressed;
  };
  // 40 frames fit the FIFO; 41 push the FIFO past its length, and all 41 go to the cache (at least
  // 300 are popped when there are that many); of 380, the 340 past the FIFO's length go to the
  // cache, which is then compressed to its length, and 40 stay in the FIFO.
  const Case cases[] = {{40, 40, 0, false}, {41, 0, 41, false}, {380, 40, 264, true}};
  for (const Case& c : cases) {
    DiarizationStreamingState state;
    // The model's outputs: the chunk's frames plus 5 frames of right context.
    const std::size_t output_frames = c.chunk_frames + 5;
    std::vector<float> probabilities(output_frames * 8);
    for (std::size_t i = 0; i < probabilities.size(); ++i) probabilities[i] = float(i) / 1e4f;
    update_diarization_state(state, constants, frames_embeddings(0, output_frames), probabilities, c.chunk_frames);
    EXPECT_EQ(state.fifo_frames(), c.fifo_after) << c.chunk_frames;
    EXPECT_EQ(state.cache_frames(), c.cache_after) << c.chunk_frames;
    EXPECT_EQ(state.cache_probabilities.size(), c.cache_after * 8) << c.chunk_frames;
    EXPECT_EQ(state.compressed, c.compressed) << c.chunk_frames;
    // The cache holds the oldest frames with their probabilities, and the FIFO the newest proper.
    if (c.cache_after > 0 && !c.compressed) {
      EXPECT_EQ(state.cache_embeddings.back(), float(c.cache_after - 1)) << c.chunk_frames;
      EXPECT_EQ(state.cache_probabilities.back(), probabilities[c.cache_after * 8 - 1]) << c.chunk_frames;
    }
    if (c.fifo_after > 0) {
      EXPECT_EQ(state.fifo_embeddings.back(), float(c.chunk_frames - 1)) << c.chunk_frames;
    }
  }
}

TEST(DiarizationStreamingUpdate, ReadsTheCachesProbabilitiesFromTheModelUntilTheFirstCompression) {
  const DiarizationConstants constants = pinned_constants();
  DiarizationStreamingState state;
  state.cache_embeddings = frames_embeddings(0, 10);
  state.cache_probabilities.assign(10 * 8, 0.9f);  // stale values the model no longer gives
  state.fifo_embeddings = frames_embeddings(10, 40);
  const std::size_t context = 50;
  std::vector<float> probabilities((context + 1) * 8, 0.25f);
  update_diarization_state(state, constants, frames_embeddings(100, context + 1), probabilities, 1);
  ASSERT_EQ(state.cache_frames(), 51u);  // 10 + all 41 of the FIFO
  EXPECT_EQ(state.fifo_frames(), 0u);
  for (float p : state.cache_probabilities) ASSERT_EQ(p, 0.25f);

  // Once compressed, the stored probabilities stay.
  state.compressed = true;
  state.cache_probabilities.assign(51 * 8, 0.75f);
  state.fifo_embeddings = frames_embeddings(200, 40);
  std::vector<float> later((51 + 40 + 1) * 8, 0.125f);
  update_diarization_state(state, constants, frames_embeddings(0, 92), later, 1);
  ASSERT_EQ(state.cache_frames(), 92u);
  EXPECT_EQ(state.cache_probabilities[50 * 8], 0.75f);
  EXPECT_EQ(state.cache_probabilities[51 * 8], 0.125f);
}

// The first frame of each run of equal embeddings, grouped by slot: each slot's frames in time
// order, closed by one silence frame (all -7); `end` is where the eighth silence frame ends.
struct CacheGroups {
  std::vector<std::vector<float>> slots;
  std::size_t end = 0;
};

CacheGroups cache_groups(const DiarizationStreamingState& state) {
  CacheGroups groups;
  groups.slots.emplace_back();
  for (std::size_t i = 0; i < state.cache_frames(); ++i) {
    const float frame = state.cache_embeddings[i * kHidden];
    if (frame != -7.0f) {
      groups.slots.back().push_back(frame);
      continue;
    }
    if (groups.slots.size() == 8) {
      groups.end = i + 1;
      break;
    }
    groups.slots.emplace_back();
  }
  return groups;
}

std::vector<float> frame_range(std::size_t first, std::size_t end) {
  std::vector<float> frames(end - first);
  std::iota(frames.begin(), frames.end(), float(first));
  return frames;
}

TEST(DiarizationCacheCompression, KeepsEachSlotsFramesGroupedBySlotAndFillsTheRestWithSilence) {
  const DiarizationConstants constants = pinned_constants();
  // 300 frames. Slot 0 is sure alone in frames 0–39 (40 positive scores) and shares frames 40–49
  // with slot 5 at 0.6 each, which scores them below zero: slot 0 has enough positive scores to
  // drop them, slot 5 has none and keeps them. Slot 1 is sure in frames 100–111, but in frame 105
  // slot 2 is sure too, which makes slot 1's score there negative; under 16 positive scores slot 1
  // keeps it, and frame 105 is chosen by both slots.
  const std::size_t frames = 300;
  DiarizationStreamingState state;
  state.cache_embeddings = frames_embeddings(0, frames);
  state.cache_probabilities.assign(frames * 8, 0.0f);
  auto p = [&](std::size_t f, std::size_t k) -> float& { return state.cache_probabilities[f * 8 + k]; };
  for (std::size_t f = 0; f < 40; ++f) p(f, 0) = 0.95f;
  for (std::size_t f = 40; f < 50; ++f) p(f, 0) = p(f, 5) = 0.6f;
  for (std::size_t f = 100; f < 112; ++f) p(f, 1) = 0.95f;
  p(105, 2) = 0.95f;
  compress_speaker_cache(state, constants);
  ASSERT_EQ(state.cache_frames(), 264u);
  ASSERT_EQ(state.cache_probabilities.size(), 264u * 8);

  const CacheGroups groups = cache_groups(state);
  ASSERT_EQ(groups.slots.size(), 8u);
  EXPECT_EQ(groups.slots[0], frame_range(0, 40));
  EXPECT_EQ(groups.slots[1], frame_range(100, 112));
  EXPECT_EQ(groups.slots[2], std::vector<float>{105.0f});
  EXPECT_EQ(groups.slots[5], frame_range(40, 50));
  for (std::size_t k : {3, 4, 6, 7}) EXPECT_TRUE(groups.slots[k].empty()) << k;
  // Every place no slot could fill is silence with zero probabilities.
  EXPECT_EQ(groups.end, 40u + 12 + 1 + 10 + 8);
  for (std::size_t i = groups.end; i < 264; ++i) {
    ASSERT_EQ(state.cache_embeddings[i * kHidden], -7.0f) << i;
    for (std::size_t k = 0; k < 8; ++k) ASSERT_EQ(state.cache_probabilities[i * 8 + k], 0.0f) << i;
  }
  // A chosen frame keeps its probabilities; a silence frame has none.
  EXPECT_EQ(state.cache_probabilities[0], 0.95f);
  EXPECT_EQ(state.cache_probabilities[40 * 8 + 0], 0.0f);
}

TEST(DiarizationCacheCompression, PrefersTheLatestFramesAmongEqualScores) {
  const DiarizationConstants constants = pinned_constants();
  // One slot, equally sure in all 300 frames: 256 places besides the 8 silence frames. The latest
  // frames (264 on) are boosted by 0.05 above the rest, so the frames dropped are 220–263, the
  // last of the equal ones, and frame 264 stays where frame 263 goes.
  const std::size_t frames = 300;
  DiarizationStreamingState state;
  state.cache_embeddings = frames_embeddings(0, frames);
  state.cache_probabilities.assign(frames * 8, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) state.cache_probabilities[f * 8] = 0.9f;
  compress_speaker_cache(state, constants);
  ASSERT_EQ(state.cache_frames(), 264u);
  const CacheGroups groups = cache_groups(state);
  ASSERT_EQ(groups.slots.size(), 8u);
  std::vector<float> kept = frame_range(0, 220);
  const std::vector<float> latest = frame_range(264, 300);
  kept.insert(kept.end(), latest.begin(), latest.end());
  EXPECT_EQ(groups.slots[0], kept);
  EXPECT_EQ(groups.end, 264u);
}

TEST(DiarizationTurns, RunsOfActiveRowsBecomeTurnsByStartThenSlot) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> rows;
    std::vector<SpeakerTurn> turns;
  };
  std::vector<std::uint8_t> three_seconds(301, 0);
  std::fill(three_seconds.begin() + 100, three_seconds.end(), std::uint8_t{1 << 2});
  std::vector<std::uint8_t> same_row = {0, 0b0101'0000, 0b0101'0000, 0b0001'0000, 0};
  std::vector<std::uint8_t> alternating = {0b10, 0b10, 0b01, 0b01, 0b10};
  const Case cases[] = {
      {"a run to the end", three_seconds, {{1.0, 3.01, 2}}},
      {"two slots from one row", same_row, {{0.01, 0.04, 4}, {0.01, 0.03, 6}}},
      {"alternating", alternating, {{0.0, 0.02, 1}, {0.02, 0.04, 0}, {0.04, 0.05, 1}}},
      {"silence", std::vector<std::uint8_t>(50, 0), {}},
  };
  for (const Case& c : cases) {
    const auto turns = assemble_speaker_turns(c.rows);
    ASSERT_EQ(turns.size(), c.turns.size()) << c.what;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      EXPECT_EQ(turns[i].start_seconds, c.turns[i].start_seconds) << c.what << " " << i;
      EXPECT_EQ(turns[i].end_seconds, c.turns[i].end_seconds) << c.what << " " << i;
      EXPECT_EQ(turns[i].speaker, c.turns[i].speaker) << c.what << " " << i;
    }
  }
}

TEST(DiarizationActivityRows, TakeTheChunksRowsAfterTheContextOnly) {
  // 2 context frames, a chunk of 3 frames and 1 frame of right context: 6 × 8 rows.
  std::vector<float> logits(6 * 8 * 8, -5.0f);
  for (std::size_t row = 0; row < 16; ++row) logits[row * 8 + 7] = 5.0f;   // context: never taken
  for (std::size_t row = 16; row < 48; ++row) logits[row * 8 + 1] = 5.0f;  // the chunk and its right context
  std::vector<std::uint8_t> rows;
  append_activity_rows(rows, logits, 2, 3, 1000);
  ASSERT_EQ(rows.size(), 24u);
  for (std::uint8_t row : rows) ASSERT_EQ(row, 0b10);
  // No more rows than the signal has mel frames.
  std::vector<std::uint8_t> capped(1000 - 5, 0);
  append_activity_rows(capped, logits, 2, 3, 1000);
  EXPECT_EQ(capped.size(), 1000u);
}

}  // namespace
}  // namespace murmlet
