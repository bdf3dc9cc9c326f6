/*
 * Finds two kinds of spoken slip and marks the words to drop: a doubled "the" or preposition plus
 * "the", and an explicit numeric correction such as "five, no, six". Both marking functions work
 * on word indexes over a lowered copy of the words and write rule names into the caller's marks;
 * the text itself is not changed here. The numeric side runs in two steps, a finder that judges
 * wording and punctuation alone, then a marker that also leaves out preserved spans and spoken
 * addresses. Both kinds keep the later wording and drop the earlier, and an interruption ends
 * either scan with an error.
 */
#include "cleanup/targeted_rules.h"

#include <algorithm>
#include <array>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "cleanup/word_lists.h"

namespace murmlet::cleanup {

namespace {

constexpr std::array<std::string_view, 20> kSmallNumberWords = {
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> kTensWords = {"twenty", "thirty",  "forty",  "fifty",
                                                        "sixty",  "seventy", "eighty", "ninety"};
constexpr std::array<std::string_view, 9> kUnitWords = {"one", "two",   "three", "four", "five",
                                                        "six", "seven", "eight", "nine"};
constexpr std::array<std::string_view, 20> kNumberContextWords = {
    "+",     "-",       "no",      "or",      "not",     "nor",     "and",     "plus",     "minus",    "never",
    "point", "neither", "hundred", "million", "billion", "decimal", "between", "negative", "positive", "thousand"};
constexpr std::array<std::string_view, 5> kAddressContextWords = {"url", "address", "website", "email", "visit"};
constexpr std::array<std::string_view, 3> kAddressContinuationWords = {"slash", "dot", "at"};
constexpr std::array<std::string_view, 9> kRepetitionPrepositions = {"with", "from", "for", "in", "on",
                                                                     "at",   "to",   "of",  "by"};
constexpr std::size_t kAddressContextWordsBefore = 6;
constexpr std::size_t kAddressContinuationWordsAfter = 12;
constexpr std::size_t kMaxDigitNumberLength = 12;

// The sizes above are written by hand, and an array with fewer entries than its size still
// compiles, padded with empty views. Change the count together with the list.
static_assert(every_entry_written(kSmallNumberWords));
static_assert(every_entry_written(kTensWords));
static_assert(every_entry_written(kUnitWords));
static_assert(every_entry_written(kNumberContextWords));
static_assert(every_entry_written(kAddressContextWords));
static_assert(every_entry_written(kAddressContinuationWords));
static_assert(every_entry_written(kRepetitionPrepositions));

// Plain ASCII digits only, 1 to 12 of them, so "3.5" or "5th" does not count as a value that can
// be corrected.
bool is_digit_number(std::string_view word) {
  return !word.empty() && word.size() <= kMaxDigitNumberLength && std::ranges::all_of(word, is_ascii_digit);
}

// Entry k belongs to words[k]; the functions here use one index for both.
std::vector<std::string> lowered_cores_of(std::string_view text, std::span<const SourceWord> words) {
  std::vector<std::string> lowered;
  lowered.reserve(words.size());
  for (const SourceWord& word : words) lowered.push_back(lowercase_core(text, word));
  return lowered;
}

// Tests whether the e words at a are said again right after: e = 1 is "the the", e = 2 is "in the
// in the". At least one word must follow the second copy, at index a + 2e, and this bound also
// keeps the look at a + 3 inside the list.
bool repeats_function_words(std::string_view text, std::span<const SourceWord> words,
                            std::span<const std::string> lowered, std::size_t a, std::size_t e) {
  const std::size_t last = a + 2 * e;
  if (last >= words.size()) return false;
  if (e == 1) {
    if (lowered[a] != "the" || lowered[a + 1] != "the") return false;
  } else if (!listed(kRepetitionPrepositions, lowered[a]) || lowered[a + 1] != "the" || lowered[a] != lowered[a + 2] ||
             lowered[a + 1] != lowered[a + 3]) {
    return false;
  }
  // The following word is included, so a repetition that runs into literal, protected or
  // uneditable text is left alone.
  for (std::size_t k = a; k <= last; ++k) {
    if (words[k].literal || words[k].is_protected || !is_editable_word(text, words[k])) return false;
  }
  // Nothing but spaces or tabs may part the words up to the following one: a comma or line break
  // may mean the repetition is intended. Capitals also disqualify, except an initial capital on
  // the first word of the whole text, so "The the cat" passes at index 0.
  for (std::size_t k = a; k < last; ++k) {
    if (!word_trailing(text, words[k]).empty()) return false;
    if (!std::ranges::all_of(gap_after_word(text, words, k), [](char c) { return c == ' ' || c == '\t'; }))
      return false;
    const std::string_view core = text.substr(words[k].core_start, words[k].core_end - words[k].core_start);
    if (core != lowered[k] && !(k == 0 && core == capitalize_first(lowered[k]))) return false;
  }
  return !in_spoken_address_context(text, words, lowered, a, last);
}

}  // namespace

bool is_small_number_word(std::string_view word) { return listed(kSmallNumberWords, unicode_lowercase(word)); }

bool is_tens_word(std::string_view word) { return listed(kTensWords, unicode_lowercase(word)); }

// Expects exactly the k lowered words of the candidate. Two words must be a tens word and a unit
// from one to nine, so "twenty five" passes while "twenty ten" and "five six" do not.
bool is_number_phrase(std::span<const std::string> lowered, std::size_t k) {
  if (k == 1 && lowered.size() >= 1) {
    return is_small_number_word(lowered[0]) || is_tens_word(lowered[0]) || is_digit_number(lowered[0]);
  }
  if (k == 2 && lowered.size() >= 2) return is_tens_word(lowered[0]) && listed(kUnitWords, lowered[1]);
  return false;
}

// A neighbour like this suggests the value belongs to a longer number or expression. A digit
// anywhere in the word is enough, as in "3rd".
bool is_number_context_word(std::string_view lowered) {
  return is_small_number_word(lowered) || is_tens_word(lowered) || std::ranges::any_of(lowered, is_ascii_digit) ||
         listed(kNumberContextWords, lowered);
}

// True when an address word stands within the 6 words before first and "slash", "dot" or "at"
// within the 12 words from end on, with no sentence break between. In "url five, no, six slash
// home" first is 1 and end is 4: "url" announces, "slash" confirms. Here end is the index of the
// word after the passage.
bool in_spoken_address_context(std::string_view text, std::span<const SourceWord> words,
                               std::span<const std::string> lowered_cores, std::size_t first, std::size_t end) {
  bool announced = false;
  // The bound back <= first keeps the unsigned index from wrapping below zero.
  for (std::size_t back = 1; back <= kAddressContextWordsBefore && back <= first; ++back) {
    const std::size_t k = first - back;
    if (listed(kAddressContextWords, lowered_cores[k]) && !has_sentence_break(text, words, k, first)) {
      announced = true;
      break;
    }
  }
  if (!announced || end >= words.size()) return false;
  for (std::size_t k = end; k < words.size() && k < end + kAddressContinuationWordsAfter; ++k) {
    if (listed(kAddressContinuationWords, lowered_cores[k]) && !has_sentence_break(text, words, first, k)) return true;
  }
  return false;
}

Result<std::vector<NumericCorrection>> find_explicit_numeric_corrections(std::string_view text,
                                                                         std::span<const SourceWord> words,
                                                                         const InterruptCheck& interrupt) {
  std::vector<NumericCorrection> found;
  const std::size_t n = words.size();
  if (n < 2) return found;
  const std::vector<std::string> lowered = lowered_cores_of(text, words);
  const std::span<const std::string> all(lowered);
  for (std::size_t m = 1; m < n; ++m) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    std::size_t e = 0;
    if (lowered[m] == "actually" || lowered[m] == "sorry" || lowered[m] == "no") {
      e = m + 1;
    } else if (lowered[m] == "or" && m + 1 < n && lowered[m + 1] == "rather") {
      e = m + 2;
    } else {
      continue;
    }
    // A marker that ends the text has no revised value, and the subspans below need e inside the
    // list.
    if (e >= n) continue;
    if (!comma_before(text, words, m) || !comma_after(text, words, e - 1)) continue;
    std::size_t d = m;
    // The longer phrase is tried first. In "twenty five, no, six" taking only "five" would leave
    // "twenty" in front, and the neighbour check below would then drop the correction.
    for (std::size_t k = std::min<std::size_t>(m, 2); k >= 1; --k) {
      if (is_number_phrase(all.subspan(m - k, k), k)) {
        d = m - k;
        break;
      }
    }
    if (d == m) continue;
    std::size_t f = 0;
    if (e + 2 <= n && is_number_phrase(all.subspan(e, 2), 2)) {
      f = e + 2;
    } else if (is_number_phrase(all.subspan(e, 1), 1)) {
      f = e + 1;
    } else {
      continue;
    }
    bool plain = true;
    // Punctuation or a sign attached before any word from the old value to the new one rules the
    // correction out, as does a literal word.
    for (std::size_t k = d; k < f; ++k) plain = plain && !words[k].literal && words[k].core_start == words[k].start;
    if (!plain || has_sentence_break(text, words, d, f - 1)) continue;
    bool runs_on = false;
    // Inside a two-word value nothing may trail the first word: "twenty, five" is two numbers. The
    // last word of each value is exempt, since the old one may carry the comma before the marker.
    for (std::size_t k = d; k + 1 < m; ++k) runs_on = runs_on || !word_trailing(text, words[k]).empty();
    for (std::size_t k = e; k + 1 < f; ++k) runs_on = runs_on || !word_trailing(text, words[k]).empty();
    if (runs_on) continue;
    // Neighbours on either side can veto, unless a sentence break separates them. This leaves
    // chains whole: in "five, no, six, no, seven" the first candidate is followed by "no" and the
    // second preceded by "no", so neither is reported.
    if (d > 0 && !has_sentence_break(text, words, d - 1, d) && is_number_context_word(lowered[d - 1])) continue;
    if (f < n && !has_sentence_break(text, words, f - 1, f) && is_number_context_word(lowered[f])) continue;
    // Word indexes, end exclusive: "five, no, six" at the start of the text gives {0, 2, 3}.
    found.push_back({d, e, f});
  }
  return found;
}

Result<void> mark_function_word_repetitions(std::string_view text, std::span<const SourceWord> words,
                                            RemovalMarks& marks, const InterruptCheck& interrupt) {
  const std::vector<std::string> lowered = lowered_cores_of(text, words);
  // Marked words are still compared, so longer runs shrink to one copy: "the the the cat" marks
  // index 0, then index 1, and keeps the third "the".
  for (std::size_t a = 0; a < words.size(); ++a) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    for (std::size_t e : {std::size_t{2}, std::size_t{1}}) {
      if (!repeats_function_words(text, words, lowered, a, e)) continue;
      for (std::size_t k = a; k < a + e; ++k) marks[k] = kFunctionWordRepetitionRule;
      break;
    }
  }
  return ok();
}

Result<void> mark_numeric_corrections(std::string_view text, std::span<const SourceWord> words,
                                      std::span<const PreservedSpan> spans, RemovalMarks& marks,
                                      const InterruptCheck& interrupt) {
  const std::vector<NumericCorrection> corrections =
      MURMLET_TRY(find_explicit_numeric_corrections(text, words, interrupt));
  if (corrections.empty()) return ok();
  const std::vector<std::string> lowered = lowered_cores_of(text, words);
  for (const NumericCorrection& correction : corrections) {
    MURMLET_TRY_VOID(ask_interrupt(interrupt));
    const std::size_t from = words[correction.first].start;
    const std::size_t to = words[correction.end - 1].end;
    // Both ranges are half-open, so a span that merely touches the correction does not block it.
    // The revised value counts as part of the range although it is kept.
    const bool overlaps_span =
        std::ranges::any_of(spans, [&](const PreservedSpan& span) { return span.start < to && span.end > from; });
    bool literal = false;
    for (std::size_t k = correction.first; k < correction.end; ++k) literal = literal || words[k].literal;
    if (overlaps_span || literal || in_spoken_address_context(text, words, lowered, correction.first, correction.end)) {
      continue;
    }
    // Marks the old value and the marker but not the revised value: {0, 2, 3} marks words 0 and 1
    // and leaves "six".
    for (std::size_t k = correction.first; k < correction.marker_end; ++k) marks[k] = kNumericCorrectionRule;
  }
  return ok();
}

}  // namespace murmlet::cleanup
