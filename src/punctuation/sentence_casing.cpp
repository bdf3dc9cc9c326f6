#include "punctuation/sentence_casing.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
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
  std::string word = with_straight_apostrophes(lowered);
  return word == "i" || word == "i'm" || word == "i'll" || word == "i've" || word == "i'd";
}

bool is_single_ascii_capital(std::string_view word) { return word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z'; }

// The word with its first character upper-cased by the full Unicode mapping, the rest as it is.
std::string with_upper_initial(std::string_view word) {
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

bool is_english_word(std::string_view word) {
  std::span<const std::string_view> list = english_words();
  if (word.find(kRightSingleQuote) == std::string_view::npos) return std::ranges::binary_search(list, word);
  std::string straight = with_straight_apostrophes(word);
  return std::ranges::binary_search(list, std::string_view(straight));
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
  if (gap.find_first_of("?!") != std::string_view::npos) return true;
  if (gap.find('.') == std::string_view::npos) return false;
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
  if (tokens.words.empty()) return std::string(tokens.text);
  auto label_at = [&](std::size_t j) -> std::optional<PunctuationLabel> {
    if (labels && j < labels->size()) return (*labels)[j];
    return std::nullopt;
  };
  bool may_capitalise = labels.has_value() || capitalise == Capitalise::on;
  std::string output(tokens.text.substr(0, tokens.words.front().start));
  for (std::size_t i = 0; i < tokens.words.size(); ++i) {
    if (stop.load(std::memory_order_acquire)) return std::unexpected(PunctuationErrorKind::Cancelled);
    const SourceWord& word = tokens.words[i];
    std::string lowered = lowercase_word(word.text);
    bool starts = true;
    bool lost = false;
    if (i > 0) {
      std::size_t j = i - 1;
      starts = is_sentence_end(tokens, j, gaps[j], label_at(j));
      bool was = is_sentence_end(tokens, j, gap_after_word(tokens, j), std::nullopt);
      lost = was && !starts;
    }
    std::string form(word.text);
    if (word.is_protected) {
      // Quoted, code-like and protected words keep their case.
    } else if ((is_pronoun(lowered) || starts) && may_capitalise) {
      form = with_upper_initial(word.text);
    } else if (lost && is_english_word(lowered) && !tokens.known_names.contains(lowered) &&
               !has_inner_capital(word.text)) {
      form = lowered;
    }
    // An upper-case form that expands ("ß" to "SS") would change the word: keep the input's.
    if (form != word.text && !same_words_ignoring_marks(word.text, form)) form = word.text;
    output += form;
    output += i < gaps.size() ? std::string_view(gaps[i]) : gap_after_word(tokens, i);
  }
  if (stop.load(std::memory_order_acquire)) return std::unexpected(PunctuationErrorKind::Cancelled);
  return output;
}

}  // namespace murmlet
