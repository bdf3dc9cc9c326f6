#pragma once
// The word model of a cleanup source and the machinery every cleanup stage stands on: the words
// of a text with their cores and their protected and literal marks, the source revision that
// every edit carries, the building of an edit and the one-pass application of a list of edits,
// and the small word tests that the rules, the model passes and their validation share. All
// functions are pure apart from the optional interrupt check.
//
// White space is Unicode's White_Space throughout; offsets are bytes.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cleanup/cleanup_document.h"

namespace murmlet::cleanup {

// Asked at fixed points of a long scan: success to go on, or the message to stop with, which the
// scan returns unchanged. An empty function is never asked, and nothing can stop the scan.
using InterruptCheck = std::function<Result<void>()>;

// One white-space-delimited word. Leading punctuation runs from `start` to `core_start`,
// trailing punctuation from `core_end` to `end`, and the gap after the word from `end` to the
// next word's `start`.
struct SourceWord {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t core_start = 0;
  std::size_t core_end = 0;
  bool is_protected = false;  // no rule may change its letters or casing
  bool literal = false;       // it lies inside or touches a quotation or a code span
  friend bool operator==(const SourceWord&, const SourceWord&) = default;
};

// A word's letters without the punctuation around them, the punctuation that follows them, and
// what lies between word `k` and the next one.
inline std::string_view word_core(std::string_view text, const SourceWord& word) {
  return text.substr(word.core_start, word.core_end - word.core_start);
}
inline std::string_view word_trailing(std::string_view text, const SourceWord& word) {
  return text.substr(word.core_end, word.end - word.core_end);
}
inline std::string_view gap_after_word(std::string_view text, std::span<const SourceWord> words, std::size_t k) {
  return text.substr(words[k].end, words[k + 1].start - words[k].end);
}

inline constexpr std::string_view kCleanupEditMismatchMessage =
    "Cleanup edit does not match its immutable source occurrence.";

// The words of `text` in order. Asks `interrupt` once before it starts, after every 256
// characters, and twice for every word (before and after its core and protected mark).
Result<std::vector<SourceWord>> split_source_words(std::string_view text, const InterruptCheck& interrupt = {});

// "r" and the 16 lower-case hexadecimal digits of the 64-bit FNV-1a hash of the bytes. Asks
// `interrupt` before every block of 256 bytes and once after the last.
Result<std::string> compute_source_revision(std::string_view text, const InterruptCheck& interrupt = {});

// An edit replacing text[start_byte, end_byte); the caller guarantees that both offsets lie on
// character boundaries with start_byte <= end_byte <= text.size().
CleanupEdit new_cleanup_edit(std::string_view text, std::size_t start_byte, std::size_t end_byte,
                             std::string_view replacement, std::string_view origin, std::string_view revision);

// `text` with every edit applied, in (start_byte, end_byte) order with equal keys in list order.
// An edit that overlaps the one before it, lies off character boundaries or past the end, or
// whose `source` is not the text of its range fails the whole list with
// kCleanupEditMismatchMessage.
Result<std::string> apply_cleanup_edits(std::string_view text, std::span<const CleanupEdit> edits,
                                        const InterruptCheck& interrupt = {});

// Not literal, with a non-empty core made only of letters and apostrophes, or a core that is
// wholly a decimal floating-point number ("1e3", "+5", "-0.5", "inf", "NaN").
bool is_editable_word(std::string_view text, const SourceWord& word);

// Only "." and "…", and more than a single ".": "..", "...", "…".
bool is_pause_mark(std::string_view mark);

// The first character by its full upper-case mapping (which may be several characters), the
// rest as it is: "ßa" gives "SSa".
std::string capitalize_first(std::string_view text);

// A title or other short form that a full stop may follow without ending a sentence ("Dr",
// "etc"), or a single character other than the words "a" and "I".
bool is_abbreviation(std::string_view core);

// The word's core by the full Unicode lower-case mapping.
std::string lowercase_core(std::string_view text, const SourceWord& word);

// Whether a sentence ends after one of the words first to last - 1: a ".", "?" or "!" in its
// trailing punctuation, or one of those or a line break in the gap before the next word.
bool has_sentence_break(std::string_view text, std::span<const SourceWord> words, std::size_t first, std::size_t last);

// A "," after word n - 1 (in its trailing punctuation or the gap that follows it).
bool comma_before(std::string_view text, std::span<const SourceWord> words, std::size_t n);

// A "," after word n.
bool comma_after(std::string_view text, std::span<const SourceWord> words, std::size_t n);

}  // namespace murmlet::cleanup
