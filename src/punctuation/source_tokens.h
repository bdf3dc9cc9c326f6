#pragma once
// A text cut into the words the punctuation steps work on, the gaps between them and the byte
// ranges nobody may touch: quoted and back-ticked text, spoken addresses, code-like and numeric
// pieces, number groups and the user's protected terms. Shared by the application and the
// punctuation worker process.
//
// The user's terms are compiled once per distinct term list and kept in one process-wide cache;
// the compiled set is immutable and shared by reference count between threads.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "punctuation/punctuation_protocol.h"
#include "punctuation/punctuation_words.h"

namespace murmlet {

// One custom-vocabulary rule as the cleanup engine hands it on: the heard and the written form,
// both protected from punctuation while the rule is enabled.
struct PunctuationTerm {
  std::string heard;
  std::string written;
  bool enabled = true;
  friend bool operator==(const PunctuationTerm&, const PunctuationTerm&) = default;
};
using VocabularyRule = PunctuationTerm;

struct SourceWord {
  std::string_view text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_protected = false;
};

struct SourceTokens {
  std::vector<SourceWord> words;
  std::vector<ByteRange> protected_ranges;  // sorted and merged
  std::string_view text;                    // borrowed: it must outlive the tokens
  // Lower-cased words the text writes with a capital initial in mid-sentence.
  std::set<std::string, std::less<>> known_names;
};

using StopRequested = std::function<bool()>;

std::expected<SourceTokens, PunctuationErrorKind> tokenize_for_punctuation(std::string_view text,
                                                                           std::span<const PunctuationTerm> terms,
                                                                           const std::atomic<bool>& stop);
std::expected<SourceTokens, PunctuationErrorKind> tokenize_for_punctuation(std::string_view text,
                                                                           std::span<const PunctuationTerm> terms,
                                                                           const StopRequested& stop);

// The words of `text` alone, the same as tokenize_for_punctuation finds, with nothing protected
// and no known names: all that the punctuation model reads is the words and their gaps.
SourceTokens scan_punctuation_words(std::string_view text);

// Whether tokenize_for_punctuation would find any word in `text`, read up to the first one.
bool has_punctuation_word(std::string_view text);

// Whether `text` has the words of `tokens`, in order, as same_words_ignoring_marks compares them
// with the tokens' text, which is not scanned again.
bool same_words_as_tokens(const SourceTokens& tokens, std::string_view text);

// The text from the end of word i to the start of the next word (or the end of the text).
// Inline: the punctuation steps ask for every gap several times. The words of a scan lie in
// order within its text, so the gap is always inside it.
inline std::string_view gap_after_word(const SourceTokens& tokens, std::size_t i) {
  const std::size_t start = tokens.words[i].end;
  const std::size_t end = i + 1 < tokens.words.size() ? tokens.words[i + 1].start : tokens.text.size();
  return std::string_view(tokens.text.data() + start, end - start);
}

// The gaps of words a to b - 1, in order.
std::vector<std::string> token_texts_in_range(const SourceTokens& tokens, std::size_t a, std::size_t b);

// For each enabled term, its heard and then its written form, each only when not empty.
std::vector<std::string> term_pattern_texts(std::span<const PunctuationTerm> terms);

// The terms compiled to case-insensitive literal patterns. Opaque outside the tokenizer.
struct CompiledTermPatterns;
using TermPatternSet = std::shared_ptr<const CompiledTermPatterns>;

// The compiled set for these terms: the cached one when the list of pattern texts is the same as
// last time, else a new one that replaces it. Cancelled when stopped, Config when a term does not
// compile.
std::expected<TermPatternSet, PunctuationErrorKind> compile_term_patterns(std::span<const PunctuationTerm> terms,
                                                                          const std::atomic<bool>& stop);
std::expected<TermPatternSet, PunctuationErrorKind> compile_term_patterns(std::span<const PunctuationTerm> terms,
                                                                          const StopRequested& stop);

// The number of patterns in a compiled set.
std::size_t term_pattern_count(const CompiledTermPatterns& set);

// Every case-insensitive match of every pattern of the set in `text`, wherever it lies (not only
// at word boundaries), pattern by pattern.
std::vector<ByteRange> find_term_matches(const CompiledTermPatterns& set, std::string_view text);

// The process-wide cache of the last compiled term list.
struct TermPatternCache {
  std::vector<std::string> texts;
  TermPatternSet set;
};
PoisonableMutex<TermPatternCache>& term_pattern_cache();

// Ranges sorted by start, then end, and merged where one starts before the previous ends; ranges
// that only touch stay apart. Output when a range is empty, outside the text or not on character
// boundaries.
std::expected<std::vector<ByteRange>, PunctuationErrorKind> merge_protected_ranges(std::string_view text,
                                                                                   std::vector<ByteRange> ranges);

// A–Z, or from U+00C0 on a Unicode upper-case letter.
bool is_upper_case_initial(char32_t c);
// Whether the first character of `word` is such a letter.
bool starts_with_upper_case(std::string_view word);
// Full Unicode lower-casing in the root locale.
std::string lowercase_word(std::string_view word);

}  // namespace murmlet
