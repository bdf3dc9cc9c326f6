#include "cleanup/chunk_planning.h"

#include <algorithm>
#include <optional>
#include <span>

#include "base/text_utf8.h"
#include "cleanup/model_edit_validation.h"
#include "cleanup/source_words.h"
#include "structured_clean/address_edits.h"

namespace murmlet::cleanup {

namespace {

// A correction keeps up to this many words after it, so that its repair stays in its chunk.
constexpr std::size_t kCorrectionTailWords = 3;

struct ChunkRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend auto operator<=>(const ChunkRange&, const ChunkRange&) = default;
};

void sort_unique(std::vector<ChunkRange>& ranges) {
  std::ranges::sort(ranges);
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
}

// The sorted protected ranges, with the running maximum of their ends, so that the first range
// (in sorted order) holding a cut strictly inside it is found by binary search.
struct ProtectedRanges {
  std::vector<ChunkRange> ranges;
  std::vector<std::size_t> max_end;

  explicit ProtectedRanges(std::vector<ChunkRange> sorted) : ranges(std::move(sorted)) {
    max_end.reserve(ranges.size());
    for (const ChunkRange& range : ranges) max_end.push_back(std::max(max_end.empty() ? 0 : max_end.back(), range.end));
  }

  // Every range before the first whose running end passes `cut` ends at or before it; that one
  // holds the cut when it starts before it, and no later one (starting later still) can.
  std::optional<ChunkRange> first_holding(std::size_t cut) const {
    const auto it = std::ranges::upper_bound(max_end, cut);
    if (it == max_end.end()) return std::nullopt;
    const ChunkRange& range = ranges[static_cast<std::size_t>(it - max_end.begin())];
    if (range.start < cut) return range;
    return std::nullopt;
  }
  bool holds(std::size_t cut) const { return first_holding(cut).has_value(); }
};

bool is_plain(const SourceWord& word) { return !word.is_protected && !word.literal; }

// Each retirable span with up to three plain words after it (its repair), which must not be cut
// from it; a span with no plain word after it gives no range.
Result<std::vector<ChunkRange>> correction_ranges(std::string_view text, std::span<const SourceWord> words,
                                                  const InterruptCheck& interrupt) {
  const std::vector<WordSpan> spans = MURMLET_TRY(find_retirable_spans(text, words, interrupt));
  std::vector<ChunkRange> ranges;
  for (const WordSpan& span : spans) {
    MURMLET_TRY_VOID(interrupt());
    std::size_t last = span.end;  // one past the last word added
    while (last < words.size() && last < span.end + kCorrectionTailWords && is_plain(words[last])) {
      if (last > span.end && has_sentence_break(text, words, last - 1, last)) break;
      ++last;
    }
    if (last > span.end) ranges.push_back({words[span.first].start, words[last - 1].end});
  }
  sort_unique(ranges);
  return ranges;
}

Result<void> add_literal_runs(std::span<const SourceWord> words, const InterruptCheck& interrupt,
                              std::vector<ChunkRange>& ranges) {
  for (std::size_t k = 0; k < words.size(); ++k) {
    MURMLET_TRY_VOID(interrupt());
    if (!words[k].literal) continue;
    const std::size_t first = k;
    while (k + 1 < words.size() && words[k + 1].literal) {
      ++k;
      MURMLET_TRY_VOID(interrupt());
    }
    ranges.push_back({words[first].start, words[k].end});
  }
  return ok();
}

// Segment i runs from the start of its first word (0 for the first) to the start of the next
// segment; literal words that follow a literal word join the segment before.
Result<std::vector<ChunkRange>> build_segments(std::string_view text, std::span<const SourceWord> words,
                                               const InterruptCheck& interrupt) {
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < words.size(); ++k) {
    MURMLET_TRY_VOID(interrupt());
    if (k > 0 && words[k].literal && words[k - 1].literal) continue;
    starts.push_back(k == 0 ? 0 : words[k].start);
  }
  std::vector<ChunkRange> segments;
  segments.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    segments.push_back({starts[i], i + 1 < starts.size() ? starts[i + 1] : text.size()});
  }
  return segments;
}

// The last non-space byte before `cut` closes a sentence: the end of the last word before it.
bool ends_sentence(std::string_view text, std::span<const SourceWord> words, std::size_t cut) {
  const auto after = std::ranges::lower_bound(words, cut, {}, [](const SourceWord& word) { return word.start; });
  if (after == words.begin()) return false;
  const SourceWord& last = *(after - 1);
  const char mark = text[last.end - 1];
  return mark == '.' || mark == '?' || mark == '!';
}

struct PlanSettings {
  std::size_t target = 0;
  std::size_t half_target = 0;
  std::size_t hard_limit = 0;
};

// The index of the last segment of the chunk that starts with segment s.
Result<std::size_t> cut_chunk(std::string_view text, std::span<const SourceWord> words,
                              std::span<const ChunkRange> segments, const ProtectedRanges& protect,
                              const PlanSettings& settings, std::size_t s, const InterruptCheck& interrupt) {
  const std::size_t last_segment = segments.size() - 1;
  const std::size_t pos = segments[s].start;
  auto length_to = [&](std::size_t d) { return segments[d].end - pos; };

  std::size_t tentative = s;
  if (length_to(s) <= settings.target) {
    std::optional<std::size_t> good;
    for (std::size_t d = s;; ++d) {
      MURMLET_TRY_VOID(interrupt());
      const std::size_t cut = segments[d].end;
      if (length_to(d) >= settings.half_target && !protect.holds(cut) &&
          (ends_sentence(text, words, cut) || text[cut - 1] == '\n')) {
        good = d;
      }
      if (d == last_segment) return d;
      if (length_to(d + 1) > settings.target) {
        tentative = good.value_or(d);
        break;
      }
    }
  }
  if (tentative == last_segment) return tentative;

  const std::optional<ChunkRange> held = protect.first_holding(segments[tentative].end);
  if (!held) return tentative;
  // Forward: take segments until the cut is clear, within the hard limit and short of the last
  // segment, which would leave nothing for a next chunk to hold.
  for (std::size_t d = tentative; d + 1 < last_segment && length_to(d + 1) <= settings.hard_limit;) {
    ++d;
    if (!protect.holds(segments[d].end)) return d;
  }
  // Backward: to the last segment end at or before the range, keeping the first segment.
  std::size_t d = tentative;
  while (d > s && segments[d].end > held->start) --d;
  return d;
}

Result<void> check_partition(std::span<const ChunkRange> chunks, std::size_t text_size) {
  std::size_t expected = 0;
  for (const ChunkRange& chunk : chunks) {
    if (chunk.start != expected || chunk.end <= chunk.start || chunk.end > text_size) {
      return fail("Chunk partition has a gap, overlap or out-of-bounds span.");
    }
    expected = chunk.end;
  }
  if (expected != text_size) return fail("Chunk partition drops trailing bytes.");
  return ok();
}

std::size_t next_char_boundary(std::string_view text, std::size_t at, std::size_t limit) {
  while (at < limit && !is_char_boundary(text, at)) ++at;
  return at;
}
std::size_t previous_char_boundary(std::string_view text, std::size_t at, std::size_t limit) {
  while (at > limit && !is_char_boundary(text, at)) --at;
  return at;
}

}  // namespace

std::size_t clamp_token_budget(std::size_t value, std::size_t upper) {
  return std::clamp(value, kMinChunkTargetBytes, std::max(upper, kMinChunkTargetBytes));
}

Result<std::vector<CleanupChunk>> plan_cleanup_chunks(std::string_view text, const LocalJobControl& job,
                                                      std::size_t target, std::size_t context) {
  const InterruptCheck interrupt = [&job] { return check_local_job_interrupt(job); };
  PlanSettings settings;
  settings.target = std::max(target, kMinChunkTargetBytes);
  settings.half_target = settings.target / 2;
  settings.hard_limit = settings.target + context;

  const std::vector<SourceWord> words = MURMLET_TRY(split_source_words(text, interrupt));
  std::vector<ChunkRange> chunks;
  if (words.empty()) {
    chunks.push_back({0, text.size()});
  } else {
    std::vector<ChunkRange> ranges = MURMLET_TRY(correction_ranges(text, words, interrupt));
    MURMLET_TRY_VOID(add_literal_runs(words, interrupt, ranges));
    // An address scan that fails only loses its ranges: the plan is still a valid partition.
    if (Result<std::vector<PreservedSpan>> spans = find_preserved_address_spans(text, interrupt)) {
      for (const PreservedSpan& span : *spans) ranges.push_back({span.start, span.end});
    }
    sort_unique(ranges);
    const ProtectedRanges protect(std::move(ranges));
    const std::vector<ChunkRange> segments = MURMLET_TRY(build_segments(text, words, interrupt));

    for (std::size_t s = 0; s < segments.size();) {
      MURMLET_TRY_VOID(interrupt());
      const std::size_t last = MURMLET_TRY(cut_chunk(text, words, segments, protect, settings, s, interrupt));
      chunks.push_back({segments[s].start, segments[last].end});
      s = last + 1;
    }
    if (chunks.back().end != text.size()) return fail("Chunk plan drops trailing bytes.");
  }
  MURMLET_TRY_VOID(check_partition(chunks, text.size()));

  const bool whole_text = chunks.size() == 1;
  std::vector<CleanupChunk> plan;
  plan.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    MURMLET_TRY_VOID(interrupt());
    const ChunkRange& chunk = chunks[i];
    CleanupChunk record{.start = chunk.start, .end = chunk.end, .index = i};
    if (!whole_text && chunk.end - chunk.start <= settings.target) {
      const std::size_t left = chunk.start > context ? chunk.start - context : 0;
      const std::size_t right = context >= text.size() - chunk.end ? text.size() : chunk.end + context;
      record.left_start = next_char_boundary(text, left, chunk.start);
      record.left_end = chunk.start;
      record.right_start = chunk.end;
      record.right_end = previous_char_boundary(text, right, chunk.end);
    }
    plan.push_back(record);
  }
  return plan;
}

}  // namespace murmlet::cleanup
