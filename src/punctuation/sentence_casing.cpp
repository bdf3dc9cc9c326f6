#include "punctuation/sentence_casing.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <vector>

#include "base/once_cell.h"
#include "base/text_utf8.h"
#include "structured_clean/source_scan.h"

namespace murmlet {

namespace english_words_data {
extern const std::string_view kEnglishWords;
}

namespace {

constexpr std::string_view kRightSingleQuote = "\xE2\x80\x99";

std::string with_straight_apostrophes(std::string_view word) {
  std::string replaced;
  replaced.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    if (word.substr(i).starts_with(kRightSingleQuote)) {
      replaced.push_back('\'');
      i += kRightSingleQuote.size();
    } else {
      replaced.push_back(word[i++]);
    }
  }
  return replaced;
}

bool is_pronoun(std::string_view lowered) {
  // Every form below starts with "i", which the apostrophes' replacement keeps.
  if (lowered.empty() || lowered[0] != 'i') return false;
  std::string word = with_straight_apostrophes(lowered);
  return word == "i" || word == "i'm" || word == "i'll" || word == "i've" || word == "i'd";
}

// Whether the word can lower-case to a form of "I": it starts with "i" or "I", or with a character
// beyond ASCII, whose lower case is left to the full mapping. Spares lower-casing every word.
bool may_be_pronoun(std::string_view word) {
  return !word.empty() && (word[0] == 'i' || word[0] == 'I' || static_cast<unsigned char>(word[0]) >= 0x80);
}

bool is_single_ascii_capital(std::string_view word) { return word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z'; }

// The word with its first character upper-cased by the full Unicode mapping, the rest as it is.
std::string with_upper_initial(std::string_view word) {
  // The full mapping of an ASCII character is the ASCII one, and most words start with one.
  if (!word.empty() && static_cast<unsigned char>(word[0]) < 0x80) {
    std::string upper(word);
    if (upper[0] >= 'a' && upper[0] <= 'z') upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    return upper;
  }
  std::size_t first = decode_utf8_char(word, 0).length;
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(first)))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  upper.append(word.substr(first));
  return upper;
}

}  // namespace

std::string_view english_words_text() { return english_words_data::kEnglishWords; }

std::span<const std::string_view> english_words() {
  static OnceCell<std::vector<std::string_view>> words;
  return words.get_or_init([] {
    std::vector<std::string_view> list;
    list.reserve(60000);
    std::string_view text = english_words_text();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) list.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return list;
  });
}

namespace {

// The list's words by hash, open addressing over twice as many slots as words, each slot the
// place in the list plus one (0 when free). A word is found in a few neighbouring slots, where a
// search of the sorted list reads some 16 places far apart: words are looked up right after the
// application's thread has waited for the worker, with its caches gone cold.
struct EnglishWordTable {
  std::vector<std::uint32_t> slots;
  std::size_t mask = 0;
};

const EnglishWordTable& english_word_table() {
  static OnceCell<EnglishWordTable> table;
  return table.get_or_init([] {
    std::span<const std::string_view> words = english_words();
    EnglishWordTable built;
    std::size_t size = 1;
    while (size < 2 * words.size()) size *= 2;
    built.slots.assign(size, 0);
    built.mask = size - 1;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::size_t slot = std::hash<std::string_view>{}(words[i]) & built.mask;
      while (built.slots[slot] != 0) slot = (slot + 1) & built.mask;
      built.slots[slot] = static_cast<std::uint32_t>(i + 1);
    }
    return built;
  });
}

bool in_english_word_table(std::string_view word) {
  const EnglishWordTable& table = english_word_table();
  std::span<const std::string_view> words = english_words();
  for (std::size_t slot = std::hash<std::string_view>{}(word)&table.mask; table.slots[slot] != 0;
       slot = (slot + 1) & table.mask) {
    if (words[table.slots[slot] - 1] == word) return true;
  }
  return false;
}

}  // namespace

bool is_english_word(std::string_view word) {
  if (word.find(kRightSingleQuote) == std::string_view::npos) return in_english_word_table(word);
  std::string straight = with_straight_apostrophes(word);
  return in_english_word_table(straight);
}

bool is_abbreviation_period(const SourceTokens& tokens, std::size_t i) {
  if (i >= tokens.words.size() || !gap_after_word(tokens, i).starts_with(".")) return false;
  std::string_view word = tokens.words[i].text;
  std::string lowered = lowercase_word(word);
  if (lowered == "vs" || lowered == "etc") return true;
  if (word != "I" && decode_utf8_char(word, 0).length == word.size() && starts_with_upper_case(word)) return true;
  if (i > 0 && gap_after_word(tokens, i - 1) == ".") {
    std::string previous = lowercase_word(tokens.words[i - 1].text);
    if ((previous == "e" && lowered == "g") || (previous == "i" && lowered == "e")) return true;
  }
  return false;
}

bool next_word_starts_sentence(const SourceTokens& tokens, std::size_t i) {
  if (i >= tokens.words.size()) return false;
  const SourceWord& word = tokens.words[i];
  if (word.text.size() < 2 || !starts_with_upper_case(word.text) || word.is_protected) return false;
  std::string lowered = lowercase_word(word.text);
  return !tokens.known_names.contains(lowered) && is_english_word(lowered);
}

bool is_sentence_end(const SourceTokens& tokens, std::size_t i, std::string_view gap,
                     std::optional<PunctuationLabel> label) {
  // One pass over the gap's bytes: asked twice for every word, and most gaps are one space.
  bool has_period = false;
  for (char c : gap) {
    if (c == '?' || c == '!') return true;
    has_period = has_period || c == '.';
  }
  if (!has_period) return false;
  if (!is_abbreviation_period(tokens, i)) return true;
  // Only a single initial can still end a sentence ("J. The end"); "e.g." and "vs." cannot.
  if (!is_single_ascii_capital(tokens.words[i].text)) return false;
  if (!contains_unicode_white_space(gap)) return false;
  if (i > 0 && gap_after_word(tokens, i - 1) == ".") return false;  // a run of initials: J.R.
  if (label == PunctuationLabel::Period || label == PunctuationLabel::Question) return true;
  return next_word_starts_sentence(tokens, i + 1);
}

std::expected<std::string, PunctuationErrorKind> apply_sentence_casing(
    const SourceTokens& tokens, std::span<const std::string> gaps,
    std::optional<std::span<const PunctuationLabel>> labels, const std::atomic<bool>& stop, Capitalise capitalise) {
  const GapAfterWord gap_after = [&](std::size_t i) {
    return i < gaps.size() ? std::string_view(gaps[i]) : gap_after_word(tokens, i);
  };
  return apply_sentence_casing(tokens, gap_after, labels, stop, capitalise);
}

std::expected<std::string, PunctuationErrorKind> apply_sentence_casing(
    const SourceTokens& tokens, const GapAfterWord& gap_after, std::optional<std::span<const PunctuationLabel>> labels,
    const std::atomic<bool>& stop, Capitalise capitalise) {
  if (tokens.words.empty()) return std::string(tokens.text);
  auto label_at = [&](std::size_t j) -> std::optional<PunctuationLabel> {
    if (labels && j < labels->size()) return (*labels)[j];
    return std::nullopt;
  };
  bool may_capitalise = labels.has_value() || capitalise == Capitalise::on;
  const std::string_view text = tokens.text;
  std::string output;
  // The marks put in add a byte or two to some gaps.
  output.reserve(text.size() + tokens.words.size() / 2 + 16);
  // The source up to `copied` is in the output; runs of words and gaps that stay as they are
  // are copied at once, when something after them changes or at the end.
  std::size_t copied = 0;
  auto copy_source_to = [&](std::size_t end) {
    output.append(text.data() + copied, end - copied);
    copied = end;
  };
  std::string changed;
  // The new gap after the word before, asked for when that word was written.
  std::string_view previous_gap;
  bool previous_gap_is_source = false;
  for (std::size_t i = 0; i < tokens.words.size(); ++i) {
    if (stop.load(std::memory_order_acquire)) return std::unexpected(PunctuationErrorKind::Cancelled);
    const SourceWord& word = tokens.words[i];
    const bool starts = i == 0 || is_sentence_end(tokens, i - 1, previous_gap, label_at(i - 1));
    // Whether the source ended a sentence here matters only where the new text does not. Where
    // the gap is the source's own, the label can only add a sentence end, so none was lost.
    auto lost = [&] {
      return !starts && !previous_gap_is_source &&
             is_sentence_end(tokens, i - 1, gap_after_word(tokens, i - 1), std::nullopt);
    };
    // The lower-cased word is made only for the checks that read it.
    std::optional<std::string> lowered;
    auto lower = [&]() -> const std::string& {
      if (!lowered) lowered = lowercase_word(word.text);
      return *lowered;
    };
    bool recased = false;
    if (word.is_protected) {
      // Quoted, code-like and protected words keep their case.
    } else if (may_capitalise && (starts || (may_be_pronoun(word.text) && is_pronoun(lower())))) {
      changed = with_upper_initial(word.text);
      recased = true;
    } else if (i > 0 && lost() && is_english_word(lower()) && !tokens.known_names.contains(lower()) &&
               !has_inner_capital(word.text)) {
      changed = lower();
      recased = true;
    }
    // An upper-case form that expands ("ß" to "SS") would change the word: keep the input's. An
    // ASCII form that differs from the word in ASCII case only is the same word without a check.
    const bool replaced = recased && changed != word.text &&
                          ((is_ascii_text(word.text) && equals_ignoring_ascii_case(word.text, changed)) ||
                           same_words_ignoring_marks(word.text, changed));
    if (replaced) {
      copy_source_to(word.start);
      output += changed;
      copied = word.end;
    }
    previous_gap = gap_after(i);
    const std::string_view source_gap = gap_after_word(tokens, i);
    previous_gap_is_source = previous_gap == source_gap;
    if (!previous_gap_is_source) {
      copy_source_to(word.end);
      output += previous_gap;
      copied = word.end + source_gap.size();
    }
  }
  if (stop.load(std::memory_order_acquire)) return std::unexpected(PunctuationErrorKind::Cancelled);
  copy_source_to(text.size());
  return output;
}

}  // namespace murmlet
