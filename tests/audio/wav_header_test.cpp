/*
 * Builds headers for a range of sample counts and reads them back byte by byte, so the expected
 * layout is stated here as offsets. Each count is either refused with an exact message or gives a
 * header whose fixed fields match in both forms, while the size fields depend on the form.
 */
#include "audio/wav_header.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace murmlet {
namespace {

std::uint64_t read_le(const WavHeader& header, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  // The byte is widened to 64 bits before the shift; as a promoted int, shifting it by 32 or more
  // would be undefined. With size at most 8, the shift stays within 56.
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{header[offset + i]} << (8 * i);
  return value;
}

std::string tag_at(const WavHeader& header, std::size_t offset) {
  // The length is given because a tag has no terminating NUL.
  return std::string(reinterpret_cast<const char*>(&header[offset]), 4);
}

// A refused case leaves the members after the refusal at their defaults, and the loop skips them.
struct HeaderCase {
  std::uint64_t samples;
  std::optional<std::string> refusal;  // the error text, when the count is refused
  std::string form;                    // "RIFF" or "RF64"
  std::uint32_t size_field = 0;        // at offset 4
  // Equals d + 72, the 80 header bytes less the first 8. It is compared only for RF64.
  std::uint64_t riff_size = 0;         // r
  std::uint64_t data_bytes = 0;        // d
  std::uint32_t data_field = 0;        // at offset 76
};

constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

TEST(WavHeader, WritesTheShortOrLongFormWithAudioAlwaysAtByte80) {
  // At two bytes a sample, 2'147'483'611 samples give d = 4'294'967'222 and r = 0xFFFFFFFE, which
  // still fits 32 bits. One more sample makes r 2^32, so RF64 starts. At 2^63 - 40, r still fits
  // 64 bits but the whole length, d + 80, is 2^64; at 2^63, d itself is.
  const std::vector<HeaderCase> cases = {
      {0, std::nullopt, "RIFF", 72, 72, 0, 0},
      {16'000, std::nullopt, "RIFF", 32'072, 32'072, 32'000, 32'000},
      {2'147'483'611, std::nullopt, "RIFF", 0xFFFFFFFE, 0xFFFFFFFE, 4'294'967'222, 4'294'967'222},
      {2'147'483'612, std::nullopt, "RF64", 0xFFFFFFFF, 4'294'967'296, 4'294'967'224, 0xFFFFFFFF},
      {kTwoTo63 - 41, std::nullopt, "RF64", 0xFFFFFFFF, 0xFFFFFFFFFFFFFFF6, 0xFFFFFFFFFFFFFFAE, 0xFFFFFFFF},
      {kTwoTo63 - 40, "WAV length overflow"},
      {kTwoTo63 - 1, "WAV length overflow"},
      {kTwoTo63, "PCM length overflow"},
      {UINT64_MAX, "PCM length overflow"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.samples);
    auto header = build_wav_header(c.samples, 16'000);
    if (c.refusal) {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error().message, *c.refusal);
      continue;
    }
    ASSERT_TRUE(header) << header.error().message;
    const WavHeader& h = *header;
    EXPECT_EQ(tag_at(h, 0), c.form);
    EXPECT_EQ(read_le(h, 4, 4), c.size_field);
    EXPECT_EQ(tag_at(h, 8), "WAVE");
    EXPECT_EQ(tag_at(h, 12), c.form == "RF64" ? "ds64" : "JUNK");
    EXPECT_EQ(read_le(h, 16, 4), 28u);
    if (c.form == "RF64") {
      EXPECT_EQ(read_le(h, 20, 8), c.riff_size);
      EXPECT_EQ(read_le(h, 28, 8), c.data_bytes);
      EXPECT_EQ(read_le(h, 36, 8), c.samples);
    } else {
      // The short form keeps the same 28 bytes as zeroed padding, so later chunks stay at the same
      // offsets.
      EXPECT_EQ(read_le(h, 20, 8), 0u);
      EXPECT_EQ(read_le(h, 28, 8), 0u);
      EXPECT_EQ(read_le(h, 36, 8), 0u);
    }
    EXPECT_EQ(read_le(h, 44, 4), 0u);
    EXPECT_EQ(tag_at(h, 48), "fmt ");
    EXPECT_EQ(read_le(h, 52, 4), 16u);
    EXPECT_EQ(read_le(h, 56, 2), 1u);  // PCM
    EXPECT_EQ(read_le(h, 58, 2), 1u);  // mono
    EXPECT_EQ(read_le(h, 60, 4), 16'000u);
    EXPECT_EQ(read_le(h, 64, 4), 32'000u);
    EXPECT_EQ(read_le(h, 68, 2), 2u);
    EXPECT_EQ(read_le(h, 70, 2), 16u);
    EXPECT_EQ(tag_at(h, 72), "data");
    EXPECT_EQ(read_le(h, 76, 4), c.data_field);
  }
}

TEST(WavHeader, StatesTheRateItIsGiven) {
  auto header = build_wav_header(10, 44'100);
  ASSERT_TRUE(header);
  EXPECT_EQ(read_le(*header, 60, 4), 44'100u);
  // Bytes per second: 44'100 samples of 2 bytes.
  EXPECT_EQ(read_le(*header, 64, 4), 88'200u);
}

}  // namespace
}  // namespace murmlet
