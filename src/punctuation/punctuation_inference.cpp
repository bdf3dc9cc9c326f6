/*
 * Cuts a text into overlapping windows of model input and folds the answers back into one result
 * per word. The ids of all words lie in one flat array, from which each window copies its run
 * between the CLS and SEP ids and notes where each word's label is read. The class choice turns a
 * row of scores into an index, and the merge keeps, for a word seen by several windows, the answer
 * from the one where it lies farthest from an edge.
 */
#include "punctuation/punctuation_inference.h"

#include <algorithm>
#include <cstring>

namespace murmlet {

// With 10 words, a window of 4 and a hop of 3, the windows are 0-4, 3-7 and 6-10, ends excluded.
// It stops at the first window that reaches the last word. A hop above the window size would leave
// words uncovered.
std::vector<PunctuationWindow> plan_punctuation_windows(std::size_t words, std::size_t window_words,
                                                        std::size_t hop_words) {
  std::vector<PunctuationWindow> windows;
  if (words == 0 || window_words == 0 || hop_words == 0) return windows;
  for (std::size_t start = 0;; start += hop_words) {
    windows.push_back({start, std::min(words, start + window_words)});
    if (start + window_words >= words) break;
  }
  return windows;
}

// Only starts are stored: a word's own ids end where its cue starts, and the cue ends where the
// next word starts. Words must therefore be added in text order.
void PunctuationWordEncodings::add(std::span<const std::uint32_t> own, std::span<const std::uint32_t> cue) {
  word_starts.push_back(ids.size());
  ids.insert(ids.end(), own.begin(), own.end());
  cue_starts.push_back(ids.size());
  ids.insert(ids.end(), cue.begin(), cue.end());
}

std::span<const std::uint32_t> PunctuationWordEncodings::word_ids(std::size_t word) const {
  return std::span<const std::uint32_t>(ids).subspan(word_starts[word], cue_starts[word] - word_starts[word]);
}

std::span<const std::uint32_t> PunctuationWordEncodings::cue_ids(std::size_t word) const {
  const std::size_t end = word + 1 < word_starts.size() ? word_starts[word + 1] : ids.size();
  return std::span<const std::uint32_t>(ids).subspan(cue_starts[word], end - cue_starts[word]);
}

std::expected<PunctuationWindowInput, PunctuationErrorKind> build_punctuation_window_input(
    const PunctuationWordEncodings& words, PunctuationWindow window, std::uint32_t cls_id, std::uint32_t sep_id) {
  PunctuationWindowInput input;
  if (window.start < window.end) {
    // The window's ids are one run of the array.
    const std::size_t end = window.end < words.size() ? words.word_starts[window.end] : words.ids.size();
    input.ids.reserve(end - words.word_starts[window.start] + 2);
  }
  input.positions.reserve(window.end - window.start);
  input.ids.push_back(cls_id);
  for (std::size_t i = window.start; i < window.end; ++i) {
    const std::span<const std::uint32_t> own = words.word_ids(i);
    input.ids.insert(input.ids.end(), own.begin(), own.end());
    // Taken before the cue is appended, so it names the word's last own id. After CLS at 0, a
    // first word of two ids is read at 2. Each word needs at least one own id.
    input.positions.push_back(input.ids.size() - 1);
    const std::span<const std::uint32_t> cue = words.cue_ids(i);
    input.ids.insert(input.ids.end(), cue.begin(), cue.end());
    // Reaching the limit already fails because SEP is still to come; one id fewer passes and fills
    // the limit exactly.
    if (input.ids.size() >= kPunctuationMaxInputIds) return std::unexpected(PunctuationErrorKind::Tokenizer);
  }
  input.ids.push_back(sep_id);
  return input;
}

namespace {

// The strict comparison keeps the first of equal scores, and a NaN after the first place never
// wins.
std::size_t first_best_in_order(std::span<const float> scores) {
  std::size_t best = 0;
  if (scores.empty()) return best;
  float best_score = scores[0];
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (scores[i] > best_score) {
      best_score = scores[i];
      best = i;
    }
  }
  return best;
}

}  // namespace

std::size_t best_punctuation_class(std::span<const float> scores) {
  // Rows of the span tags' scores are tens long and read for every word: their highest score is
  // found eight at a time, in two sets of four lanes, then its first place. A row where no score
  // equals the highest found (one with a NaN) is walked in order instead.
  using Lanes = float __attribute__((vector_size(16)));
  constexpr std::size_t kWidth = 4;
  if (scores.size() < 2 * kWidth) return first_best_in_order(scores);
  Lanes low;
  Lanes high;
  std::memcpy(&low, scores.data(), sizeof low);
  std::memcpy(&high, scores.data() + kWidth, sizeof high);
  std::size_t i = 2 * kWidth;
  // For 27 scores, the first 8 are already loaded, two rounds take 8 to 23, and the scalar loop
  // below takes the last three.
  for (; i + 2 * kWidth <= scores.size(); i += 2 * kWidth) {
    Lanes a;
    Lanes b;
    std::memcpy(&a, scores.data() + i, sizeof a);
    std::memcpy(&b, scores.data() + i + kWidth, sizeof b);
    low = a > low ? a : low;
    high = b > high ? b : high;
  }
  low = high > low ? high : low;
  float highest = low[0];
  for (std::size_t lane = 1; lane < kWidth; ++lane) highest = low[lane] > highest ? low[lane] : highest;
  for (; i < scores.size(); ++i) highest = scores[i] > highest ? scores[i] : highest;
  for (std::size_t at = 0; at < scores.size(); ++at) {
    if (scores[at] == highest) return at;
  }
  return first_best_in_order(scores);
}

void merge_punctuation_window(std::vector<PunctuationWordResult>& results, PunctuationWindow window,
                              std::span<const PunctuationLabel> labels, std::span<const WrittenFormTag> tags) {
  const std::size_t count = window.end - window.start;
  for (std::size_t t = 0; t < count; ++t) {
    PunctuationWordResult& result = results[window.start + t];
    // In a window of five words the distances are 0, 1, 2, 1, 0. With windows 0-4 and 2-6, word 2
    // keeps the first answer (1 against 0) and word 3 takes the second (0 against 1). On a tie the
    // window merged earlier stays.
    const std::size_t distance = std::min(t, count - 1 - t);
    if (result.assigned && distance <= result.edge_distance) continue;
    result.label = labels[t];
    if (!tags.empty()) result.tag = tags[t];
    result.assigned = true;
    result.edge_distance = distance;
  }
}

}  // namespace murmlet
