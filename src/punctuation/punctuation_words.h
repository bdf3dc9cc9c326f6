#pragma once
// What the punctuation code calls a word, and the small character classes and gap tests that
// every punctuation step shares, so that they all agree byte for byte on the same text.
//
// The word and dash patterns are compiled once, on first use, and shared read-only by every
// thread; each iteration carries its own match data. All functions are pure.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace murmlet {

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class WordPattern {
  word,  // [\p{L}\p{N}]+(?:['’][\p{L}\p{N}]+)*
  dash,  // [—–]|--
};

// The matches of one pattern in `text`, in order, as byte ranges; nothing is allocated per
// match. The text must outlive the iteration. A text that is not valid UTF-8 has no matches.
struct PatternMatches {
  std::string_view text;
  WordPattern pattern = WordPattern::word;
  std::size_t offset = 0;
  bool finished = false;
  // An ASCII text is walked without PCRE2: its letters and digits are [A-Za-z0-9], its only
  // apostrophe is ', and its only dash is --, so a walk of its bytes finds the same matches.
  bool ascii = false;
  std::shared_ptr<void> match_data;  // PCRE2 match data of this iteration only
};

PatternMatches word_matches(std::string_view text);
PatternMatches dash_matches(std::string_view text);
std::optional<ByteRange> next_match(PatternMatches& matches);

// True when the words of `a` and of `b`, each lower-cased with full Unicode lower-casing (the
// root locale, never a language's), are the same sequence: marks, spacing and case do not count.
bool same_words_ignoring_marks(std::string_view a, std::string_view b);
// The same for two single words.
bool same_word_ignoring_case(std::string_view a, std::string_view b);

// Whether the gap between two words breaks at a dash: an em or en dash, "--", or a hyphen in a
// gap that also holds white space ("well-known" does not break, "well - known" does).
bool has_dash_break(std::string_view gap);

// ! , - . : ; ? and the en dash, em dash and horizontal ellipsis.
bool is_sentence_mark(char32_t c);
// White space, ! " ' ( ) , - . : ; ? [ ] { } and the en and em dashes, the curly quotes and
// the horizontal ellipsis.
bool is_trim_mark(char32_t c);

// `text` without its leading and trailing trim marks; empty when every character is one.
std::string_view trim_marks(std::string_view text);

// The punctuation a gap already carries, as the punctuation model and the rules read it.
enum class RecognizerCue { none, question, full_stop, comma };
RecognizerCue recognizer_cue(std::string_view gap, bool is_last_word);

}  // namespace murmlet
