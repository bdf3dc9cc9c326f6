/*
 * Holds the arithmetic and list rules that recognition streams share. Audio goes through
 * resample_stream_chunk, which feeds resample_one sample by sample, and finish_stream_resampler
 * must follow the last chunk to emit the tail. Both work on the caller's StreamingResampler, whose
 * positions are whole numbers, so no rounding error builds up over a long stream. On the text
 * side, collect_stream_result builds on ordered_segments and join_segment_text, so text and list
 * follow one order.
 */
#include "recognition/shared/stream_rules.h"

#include <algorithm>
#include <compare>

#include "base/saturating.h"

namespace murmlet {
namespace {

constexpr std::uint64_t kResamplerTargetRate = 16'000;
constexpr std::string_view kDurationOverflowed = "Recognition audio duration overflowed.";

// Emits output k for the input sample x at index j while k * rate <= j * 16,000.
Result<void> resample_one(StreamingResampler& resampler, float x, std::vector<float>& output) {
  const std::uint64_t j = resampler.input_count;
  const std::uint64_t rate = *resampler.rate;
  // Tested before the multiplication, which would otherwise wrap and put the sample at a wrong
  // position.
  if (j > kMaxU64 / kResamplerTargetRate) return fail(std::string(kDurationOverflowed));
  const std::uint64_t at = j * kResamplerTargetRate;
  // One input can complete several outputs or none. At 8,000 Hz, input 0 emits position 0, then
  // input 1 at 16,000 emits 8,000 (halfway) and 16,000 (the sample itself). At 48,000 Hz only
  // inputs 0, 3, 6 and so on emit.
  while (at >= resampler.output_position) {
    const std::uint64_t p = resampler.output_position;
    if (j == 0 || p == at) {
      output.push_back(x);
    } else {
      // Here p lies strictly between the previous input and this one, because the previous call
      // emitted everything up to its own position. The unsigned subtraction therefore cannot wrap,
      // and the fraction is between 0 and 1.
      const double fraction =
          static_cast<double>(p - (at - kResamplerTargetRate)) / static_cast<double>(kResamplerTargetRate);
      output.push_back(resampler.previous + (x - resampler.previous) * static_cast<float>(fraction));
    }
    if (p > kMaxU64 - rate) return fail(std::string(kDurationOverflowed));
    resampler.output_position = p + rate;
  }
  // Updated only after the loop, since the interpolation above still needs the sample before this
  // one.
  resampler.previous = x;
  resampler.input_count = j + 1;
  return ok();
}

}  // namespace

Result<void> check_input_sample_rate(std::uint32_t rate) {
  if (rate == 0 || rate > kMaxInputSampleRate) return fail("Invalid input sample rate.");
  return ok();
}

void merge_recognition_warnings(std::vector<std::string>& warnings, const std::vector<std::string>& new_warnings) {
  for (const std::string& warning : new_warnings) {
    if (std::ranges::find(warnings, warning) != warnings.end()) continue;
    // The 64th place is kept for the collapse text. With 63 entries, a new warning adds that text,
    // and later new ones find it there and are dropped.
    if (warnings.size() < kRecognitionWarningsBeforeCollapse) {
      warnings.push_back(warning);
    } else if (std::ranges::find(warnings, kRecognitionWarningsCollapsed) == warnings.end()) {
      warnings.emplace_back(kRecognitionWarningsCollapsed);
    }
  }
}

std::vector<Segment> ordered_segments(const SegmentMap& segments) {
  std::vector<Segment> ordered;
  ordered.reserve(segments.size());
  for (const auto& [id, segment] : segments) ordered.push_back(segment);
  std::ranges::stable_sort(ordered, [](const Segment& a, const Segment& b) {
    // A plain < is no valid sort order once a start is NaN; strong_order ranks NaN too, so the
    // sort stays well defined.
    if (auto order = std::strong_order(a.start_seconds, b.start_seconds); order != 0) return order < 0;
    return a.id < b.id;
  });
  return ordered;
}

std::string join_segment_text(const SegmentMap& segments) {
  std::string text;
  for (const Segment& segment : ordered_segments(segments)) {
    if (segment.text.empty()) continue;
    if (!text.empty()) text += ' ';
    text += segment.text;
  }
  return text;
}

CollectedStreamResult collect_stream_result(const SegmentMap& segments) {
  CollectedStreamResult result{.text = join_segment_text(segments), .segments = ordered_segments(segments)};
  // Unfinished segments keep their place and text in the result. However many there are, they add
  // a single warning.
  result.unfinished = std::ranges::any_of(result.segments, [](const Segment& segment) { return !segment.complete; });
  if (result.unfinished) result.warnings.emplace_back(kUnfinishedSegmentWarning);
  return result;
}

Result<void> resample_stream_chunk(StreamingResampler& resampler, std::span<const float> samples, std::uint32_t rate,
                                   std::vector<float>& output) {
  if (rate == 0) return fail("Invalid input sample rate.");
  // Must run before the new rate is stored, because the tail is computed at the old rate and
  // finishing clears the whole state. An empty chunk at a new rate triggers this as well.
  if (resampler.rate && *resampler.rate != rate) MURMLET_TRY_VOID(finish_stream_resampler(resampler, output));
  resampler.rate = rate;
  for (float sample : samples) MURMLET_TRY_VOID(resample_one(resampler, sample, output));
  return ok();
}

Result<void> finish_stream_resampler(StreamingResampler& resampler, std::vector<float>& output) {
  if (resampler.rate) {
    const std::uint64_t n = resampler.input_count;
    if (n > kMaxU64 / kResamplerTargetRate) return fail(std::string(kDurationOverflowed));
    const std::uint64_t end = n * kResamplerTargetRate;
    // Two samples at 8,000 Hz end at 32,000 with the next output due at 24,000, so one more sample
    // is emitted and two inputs give four outputs.
    while (resampler.output_position < end) {
      output.push_back(resampler.previous);
      if (resampler.output_position > kMaxU64 - *resampler.rate) return fail(std::string(kDurationOverflowed));
      resampler.output_position += *resampler.rate;
    }
  }
  resampler = StreamingResampler{};
  return ok();
}

}  // namespace murmlet
