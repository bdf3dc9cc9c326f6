#pragma once
// The result rules every recognition stream follows, whether it runs an engine in a worker or is
// the application's side of one: the input rate limit, warnings, the text of a set of segments,
// and the one streaming resampler of every stream that resamples.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "recognition/shared/segment.h"

namespace murmlet {

inline constexpr std::uint32_t kMaxInputSampleRate = 384'000;
inline constexpr std::size_t kRecognitionWarningsBeforeCollapse = 63;
inline constexpr std::string_view kRecognitionWarningsCollapsed =
    "Additional recognition warnings occurred; review the recording before using its text.";
inline constexpr std::string_view kUnfinishedSegmentWarning =
    "Recognition returned an unfinished final segment; available text was retained for review.";

// "Invalid input sample rate." outside 1 to 384,000 Hz.
Result<void> check_input_sample_rate(std::uint32_t rate);

// Appends each new warning unless the list has it; past 63 entries the collapse text is added once
// in place of the rest, so a list never holds more than 64.
void merge_recognition_warnings(std::vector<std::string>& warnings, const std::vector<std::string>& new_warnings);

// The segments ordered by start seconds (a total order on floats) and then by id.
std::vector<Segment> ordered_segments(const SegmentMap& segments);
// Their texts in that order, empty ones skipped, joined by single spaces; nothing trimmed.
std::string join_segment_text(const SegmentMap& segments);

struct CollectedStreamResult {
  std::string text;
  std::vector<Segment> segments;
  bool unfinished = false;  // a segment is not complete
  std::vector<std::string> warnings;
};
CollectedStreamResult collect_stream_result(const SegmentMap& segments);

// Linear conversion to 16 kHz that keeps its place across chunks: input sample j lies at
// j * 16,000 and output sample k at k * rate, so chunk boundaries neither drop nor repeat output.
struct StreamingResampler {
  std::optional<std::uint32_t> rate;
  std::uint64_t input_count = 0;
  std::uint64_t output_position = 0;
  float previous = 0.0f;
};

// Appends to `output` the 16 kHz samples the chunk completes. A chunk at another rate than the
// stream's so far first finishes the samples at the old rate and starts anew at the new one.
// "Recognition audio duration overflowed." when a position passes 64 bits.
Result<void> resample_stream_chunk(StreamingResampler& resampler, std::span<const float> samples, std::uint32_t rate,
                                   std::vector<float>& output);
// Emits the last input sample until the output reaches the end of the input, then starts anew.
Result<void> finish_stream_resampler(StreamingResampler& resampler, std::vector<float>& output);

}  // namespace murmlet
