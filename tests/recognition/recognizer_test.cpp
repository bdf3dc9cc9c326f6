#include "recognition/recognizer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <vector>

#include "recognition/native_recognizer.h"
#include "recognition/shared/stream_rules.h"
#include "recognition/shared/worker_mode.h"
#include "support/child_routines.h"
#include "support/program_run.h"

namespace murmlet {
namespace {

std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 1000) / 1000.0f;
  return samples;
}

TEST(Resampling, WholeBuffersKeepTheirExactLength) {
  struct Case {
    std::size_t count;
    std::uint32_t rate;
    std::size_t length;
  };
  const Case cases[] = {
      {16'000, 48'000, 5'333}, {44'100, 44'100, 16'000}, {0, 48'000, 0}, {0, 0, 0},
      {100, 0, 100},           {100, 16'000, 100},       {3, 48'000, 1}, {2, 48'000, 0},
      {8'000, 8'000, 16'000},  {441, 44'100, 160},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resample_to_16k(ramp(c.count), c.rate).size(), c.length) << c.count << " at " << c.rate;
  }
  const std::vector<float> input = ramp(16'000);
  const std::vector<float> at_48k = resample_to_16k(input, 48'000);
  for (std::size_t i = 0; i < at_48k.size(); ++i) ASSERT_EQ(at_48k[i], input[3 * i]) << i;
  EXPECT_EQ(resample_to_16k(input, 16'000), input);
  EXPECT_EQ(resample_to_16k(input, 0), input);
  // Upsampling interpolates between neighbours; the last sample repeats.
  EXPECT_EQ(resample_to_16k(std::vector<float>{0.0f, 1.0f}, 8'000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
}

// A minute of audio at 44.1 and 48 kHz, pushed in random chunkings through the one streaming
// resampler, gives the whole buffer's conversion and a length that does not depend on the chunks.
TEST(Resampling, StreamingMatchesTheWholeBufferWhateverTheChunks) {
  std::mt19937 generator(11);
  for (std::uint32_t rate : {44'100u, 48'000u}) {
    std::vector<float> minute(static_cast<std::size_t>(rate) * 60);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (float& sample : minute) sample = noise(generator);
    const std::vector<float> whole = resample_to_16k(minute, rate);
    std::optional<std::size_t> streamed_length;
    for (std::size_t largest : {64u, 4'096u, 100'000u}) {
      std::uniform_int_distribution<std::size_t> chunk(0, largest);
      StreamingResampler resampler;
      std::vector<float> streamed;
      for (std::size_t at = 0; at < minute.size();) {
        std::size_t count = std::min(chunk(generator), minute.size() - at);
        ASSERT_TRUE(resample_stream_chunk(resampler, std::span(minute).subspan(at, count), rate, streamed));
        at += count;
      }
      ASSERT_TRUE(finish_stream_resampler(resampler, streamed));
      if (streamed_length) {
        EXPECT_EQ(streamed.size(), *streamed_length) << rate << " by " << largest;
      }
      streamed_length = streamed.size();
      // Every output position below the end of the input: ceil(count * 16,000 / rate).
      EXPECT_EQ(streamed.size(), (minute.size() * 16'000 + rate - 1) / rate) << rate;
      ASSERT_GE(streamed.size(), whole.size());
      for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(streamed[i], whole[i], 4e-7f) << rate << " at " << i;
    }
  }
}

TEST(Resampling, ChunksOf512At48kHzLoseNothing) {
  // Each chunk on its own gives floor(512 / 3) = 170 samples; across chunks a dictation keeps its
  // 170 2/3 per chunk.
  std::vector<float> chunk(512, 0.25f);
  StreamingResampler resampler;
  std::vector<float> streamed;
  std::size_t per_chunk_total = 0;
  for (int i = 0; i < 3'000; ++i) {
    ASSERT_TRUE(resample_stream_chunk(resampler, chunk, 48'000, streamed));
    per_chunk_total += resample_to_16k(chunk, 48'000).size();
  }
  ASSERT_TRUE(finish_stream_resampler(resampler, streamed));
  EXPECT_EQ(streamed.size(), 512u * 3'000u / 3u);
  EXPECT_EQ(per_chunk_total, 170u * 3'000u);
}

TEST(Resampling, AnotherRateFlushesAndStartsAnew) {
  StreamingResampler resampler;
  std::vector<float> output;
  ASSERT_TRUE(resample_stream_chunk(resampler, std::vector<float>{0.0f, 0.3f, 0.6f, 0.9f}, 48'000, output));
  EXPECT_EQ(output, (std::vector<float>{0.0f, 0.9f}));
  ASSERT_TRUE(resample_stream_chunk(resampler, std::vector<float>{0.5f, 0.7f}, 16'000, output));
  // 4 samples at 48 kHz end at output 2 (4/3 rounded up): nothing more at the old rate; then 16 kHz
  // passes through.
  EXPECT_EQ(output, (std::vector<float>{0.0f, 0.9f, 0.5f, 0.7f}));
  ASSERT_TRUE(resample_stream_chunk(resampler, std::vector<float>{0.1f}, 8'000, output));
  ASSERT_TRUE(finish_stream_resampler(resampler, output));
  EXPECT_EQ(output, (std::vector<float>{0.0f, 0.9f, 0.5f, 0.7f, 0.1f, 0.1f}));
  EXPECT_EQ(resample_stream_chunk(resampler, std::vector<float>{0.1f}, 0, output).error().message,
            "Invalid input sample rate.");
}

TEST(Resampling, PositionsThatPass64BitsAreRefused) {
  StreamingResampler near_end{.rate = 16'000, .input_count = std::numeric_limits<std::uint64_t>::max() / 16'000 + 1};
  std::vector<float> output;
  EXPECT_EQ(resample_stream_chunk(near_end, std::vector<float>{0.1f}, 16'000, output).error().message,
            "Recognition audio duration overflowed.");
  constexpr std::uint64_t inputs = std::numeric_limits<std::uint64_t>::max() / 16'000;
  StreamingResampler far_output{.rate = 384'000, .input_count = inputs, .output_position = inputs * 16'000 - 1};
  EXPECT_EQ(finish_stream_resampler(far_output, output).error().message, "Recognition audio duration overflowed.");
}

// Inside a worker the recognizer is built in place: no other worker is started. The flag is
// process-wide, so the case runs in a process of its own.
MURMLET_CHILD_ROUTINE(load_inside_worker) {
  mark_inside_recognition_worker();
  const std::atomic<bool> cancel{false};
  auto loaded = load_recognizer("/models", "model-a", cancel);
  auto built = build_recognizer("/models", "model-a");
  if (loaded || built) return 10;
  // The worker client refuses to start a worker from a worker; the factory goes past the worker
  // check to the model itself.
  if (loaded.error().message != "A recognition worker builds its engine in place.") return 11;
  return built.error().message == "Unsupported recognizer: model-a" ? 0 : 12;
}

TEST(Recognizer, InsideAWorkerTheFactoryBuildsInPlace) {
  EXPECT_FALSE(inside_recognition_worker());
  auto run =
      testing::run_program(testing::test_binary_path(), {testing::test_binary_path(), "--child=load_inside_worker"});
  EXPECT_EQ(run.exit_status, 0);
}

}  // namespace
}  // namespace murmlet
