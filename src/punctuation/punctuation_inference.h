#pragma once
// The parts of a punctuation prediction that need no model: the overlapping windows of words,
// the model input of one window, the best class of a row of scores, and the merge of each
// window's results, where a word keeps the result of the window in which it sits farthest from
// an edge.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "punctuation/punctuation_protocol.h"

namespace murmlet {

// The longest model input of one window, CLS and SEP included.
inline constexpr std::size_t kPunctuationMaxInputIds = 4'096;

// Words [start, end).
struct PunctuationWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const PunctuationWindow&) const = default;
};

// Windows of `window_words` words, each starting `hop_words` after the one before, until one
// reaches the last word; none for no words. Needs 1 <= hop_words <= window_words.
std::vector<PunctuationWindow> plan_punctuation_windows(std::size_t words, std::size_t window_words,
                                                        std::size_t hop_words);

// The tokens of every word, in word order: each word's own (at least one), then those of the cue
// after it (maybe none), one after another in one array, so that a long text costs no vectors per
// word and a window copies runs of it.
struct PunctuationWordEncodings {
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> word_starts;  // word i's own ids are [word_starts[i], cue_starts[i])
  std::vector<std::size_t> cue_starts;   // its cue's run to the next word's start or the end

  std::size_t size() const { return word_starts.size(); }
  void add(std::span<const std::uint32_t> word_ids, std::span<const std::uint32_t> cue_ids);
  std::span<const std::uint32_t> word_ids(std::size_t word) const;
  std::span<const std::uint32_t> cue_ids(std::size_t word) const;
};

// CLS, each word's ids then its cue's ids, SEP; `positions` holds each word's last own id.
struct PunctuationWindowInput {
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> positions;
};

// Tokenizer when the ids before SEP reach 4,096.
std::expected<PunctuationWindowInput, PunctuationErrorKind> build_punctuation_window_input(
    const PunctuationWordEncodings& words, PunctuationWindow window, std::uint32_t cls_id, std::uint32_t sep_id);

// The index of the highest score; the lower index of equal ones. Needs at least one score.
std::size_t best_punctuation_class(std::span<const float> scores);

struct PunctuationWordResult {
  PunctuationLabel label = PunctuationLabel::None;
  std::optional<WrittenFormTag> tag;
  bool assigned = false;
  std::size_t edge_distance = 0;
};

// Takes the window's result for each of its words (labels and, when given, tags in word order)
// where the word has none yet or sits farther from this window's edges than from those of the
// window that gave its result; an equal distance keeps the earlier window.
void merge_punctuation_window(std::vector<PunctuationWordResult>& results, PunctuationWindow window,
                              std::span<const PunctuationLabel> labels, std::span<const WrittenFormTag> tags);

}  // namespace murmlet
