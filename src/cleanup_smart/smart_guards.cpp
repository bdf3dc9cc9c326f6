/*
 * Decides whether a model's rewrite may replace the dictated source, and names the reason when it
 * may not. check_smart_rewrite runs the guards in a fixed order, and the first that objects gives
 * the code. Early guards compare lists taken from both texts: numbers, protected words, addresses.
 * Later ones explain the remaining difference: repeated phrases are found, an alignment picks
 * which of them to delete, and the rest must be formatting edits that rebuild the rewrite exactly.
 * An interruption of the job travels the same way as a refusal, as a guard code.
 */
#include "cleanup_smart/smart_guards.h"

#include <array>
#include <limits>
#include <utility>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/model_edit_validation.h"
#include "cleanup/word_lists.h"
#include "structured_clean/address_edits.h"

namespace murmlet::cleanup {

namespace {

// smart_guard_name indexes this array with the numeric value of the code and no range check, so
// the order here has to follow the enumerators. The assertion below notices a missing entry at the
// end but not two that are swapped.
constexpr std::array<std::string_view, 17> kSmartGuardNames = {
    "number_changed",
    "protected_span_changed",
    "novel_content_words",
    "length_ratio",
    "reply_or_refusal",
    "empty_output",
    "timeout",
    "length_stop",
    "incomplete_output",
    "model_error",
    "unsafe_deletion_or_reordering",
    "unsafe_formatting",
    "cancelled",
    "cleanup_stopped",
    "context_limit",
    "input_limit",
    "mode_not_clean",
};
static_assert(every_entry_written(kSmartGuardNames));

// Wider than the words that have a value: "half", "dozen", "first" and "percent" are listed, yet
// number_word_value knows none of them. A run that holds one is compared as words instead of as a
// number.
constexpr std::array<std::string_view, 73> kSmartNumberWords = {
    "oh",         "one",       "two",        "six",        "ten",        "zero",       "four",       "five",
    "nine",       "plus",      "half",       "three",      "seven",      "eight",      "forty",      "fifty",
    "sixty",      "point",     "minus",      "first",      "third",      "fifth",      "sixth",      "ninth",
    "tenth",      "dozen",     "eleven",     "twelve",     "twenty",     "thirty",     "eighty",     "ninety",
    "second",     "fourth",    "eighth",     "fifteen",    "sixteen",    "seventy",    "hundred",    "million",
    "billion",    "decimal",   "seventh",    "twelfth",    "quarter",    "percent",    "thirteen",   "fourteen",
    "eighteen",   "nineteen",  "thousand",   "trillion",   "negative",   "positive",   "eleventh",   "fortieth",
    "fiftieth",   "sixtieth",  "seventeen",  "fifteenth",  "sixteenth",  "twentieth",  "thirtieth",  "eightieth",
    "ninetieth",  "hundredth", "thirteenth", "fourteenth", "eighteenth", "nineteenth", "seventieth", "thousandth",
    "seventeenth"};
static_assert(every_entry_written(kSmartNumberWords));

// Zero to nineteen by position.
constexpr std::array<std::string_view, 20> kZeroToNineteenWords = {
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
static_assert(every_entry_written(kZeroToNineteenWords));
// Twenty to ninety by position.
constexpr std::array<std::string_view, 8> kTwentyToNinetyWords = {"twenty", "thirty",  "forty",  "fifty",
                                                                  "sixty",  "seventy", "eighty", "ninety"};
static_assert(every_entry_written(kTwentyToNinetyWords));

// The words a repeated fragment may start with, or follow its first word with.
constexpr std::array<std::string_view, 13> kFragmentOpeners = {"a",  "an",  "in",  "on",   "at",   "to",  "of",
                                                               "by", "the", "for", "with", "from", "into"};
static_assert(every_entry_written(kFragmentOpeners));
// Words that make a doubled phrase a clause said twice on purpose ("that we have that we have").
constexpr std::array<std::string_view, 24> kFragmentBlockers = {
    "i",   "we",  "he",  "it",   "is",   "am",   "do",   "you",  "she",  "who",  "are",   "was",
    "has", "had", "did", "they", "what", "that", "when", "were", "have", "does", "which", "where"};
static_assert(every_entry_written(kFragmentBlockers));

// How an answer or a refusal starts, compared with the lower-cased rewrite.
constexpr std::array<std::string_view, 15> kReplyPrefixes = {"sure,",
                                                             "sure!",
                                                             "certainly",
                                                             "here is",
                                                             "here's",
                                                             "as an ai",
                                                             "i cannot",
                                                             "i can't",
                                                             "i'm sorry",
                                                             "i am sorry",
                                                             "the answer",
                                                             "answer:",
                                                             "cleaned transcript:",
                                                             "corrected transcript:",
                                                             "i will now"};
static_assert(every_entry_written(kReplyPrefixes));

using SmartResult = std::expected<void, SmartGuardCode>;

// Turns the interrupt's error text into a guard code, so that the long loops below can end with it
// directly.
SmartResult check_job(const LocalJobControl& job) {
  if (auto checked = check_local_job_interrupt(job); !checked) {
    return std::unexpected(smart_error_code(checked.error().message));
  }
  return {};
}

// A character can be numeric in Unicode without being an ASCII digit. Such a token is found here
// and then refused by canonical_number, which is one reason smart_number_list has a literal form.
bool holds_numeric(std::string_view text) {
  for (char32_t c : code_points(text)) {
    if (is_unicode_numeric(c)) return true;
  }
  return false;
}

// There is always at least one part: a text without a hyphen gives itself, and an empty text gives
// one empty part. "five-" gives "five" and an empty part. On the last part the length computed
// from npos is far too large, and substr cuts it to the end of the text.
std::vector<std::string_view> split_at_hyphens(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t hyphen = text.find('-', from);
    parts.push_back(text.substr(from, hyphen - from));
    if (hyphen == std::string_view::npos) return parts;
    from = hyphen + 1;
  }
}

// Includes the marks around the core, unlike word_core. The lists built from it therefore notice a
// comma added to a word.
std::string_view whole_word(std::string_view text, const SourceWord& word) {
  return text.substr(word.start, word.end - word.start);
}

bool has_trailing_punctuation(const SourceWord& word) { return word.end != word.core_end; }

// The word's text without the quotation, bracket and clause marks around it and without the full
// stops after it: what is left of "(5)." is "5".
std::string_view number_token(std::string_view text, const SourceWord& word) {
  constexpr std::string_view kEdgeMarks = "!\"(),:;?";
  std::string_view token = whole_word(text, word);
  while (!token.empty() && kEdgeMarks.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
  while (!token.empty() && kEdgeMarks.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
  while (!token.empty() && token.back() == '.') token.remove_suffix(1);
  return token;
}

// "hundred" is missing on purpose of the arithmetic: it multiplies the current group, while these
// words close the group and add it to the total. `scale` is left as it was when the answer is
// false.
bool is_scale_word(std::string_view part, std::uint64_t& scale) {
  constexpr std::array<std::pair<std::string_view, std::uint64_t>, 4> kScales = {{{"thousand", 1'000ULL},
                                                                                  {"million", 1'000'000ULL},
                                                                                  {"billion", 1'000'000'000ULL},
                                                                                  {"trillion", 1'000'000'000'000ULL}}};
  for (const auto& [word, value] : kScales) {
    if (part == word) {
      scale = value;
      return true;
    }
  }
  return false;
}

// The value of a spelled run in canonical form, or nothing when it cannot be read.
std::optional<std::string> spelled_run_value(std::span<const std::string> parts) {
  // Only the first word can be a sign. "plus five" and "five" get the same value, and a "minus"
  // further on makes the run unreadable.
  std::string sign;
  std::size_t first = 0;
  if (!parts.empty()) {
    if (parts[0] == "minus" || parts[0] == "negative") {
      sign = "-";
      first = 1;
    } else if (parts[0] == "plus" || parts[0] == "positive") {
      first = 1;
    }
  }
  // Index of the word for the decimal point, or the number of parts when there is none. "point
  // five" has it at 0, so the integer part stays 0 and the result is "0.5".
  std::size_t split = parts.size();
  for (std::size_t k = first; k < parts.size(); ++k) {
    if (parts[k] == "point" || parts[k] == "decimal") {
      split = k;
      break;
    }
  }
  // `group` holds what was said since the last scale word, `total` what the scale words have
  // closed. "two hundred and five thousand six" goes 2, 200, 205 in the group, then 205000 in the
  // total with the group back at 0, and ends as 205006.
  std::uint64_t total = 0;
  std::uint64_t group = 0;
  for (std::size_t k = first; k < split; ++k) {
    const std::string& part = parts[k];
    if (part == "and") continue;
    if (auto value = number_word_value(part)) {
      if (__builtin_add_overflow(group, *value, &group)) return std::nullopt;
      continue;
    }
    // A scale word with no count before it stands for one of its kind: "thousand" alone is 1000,
    // where a group of 0 would have made it 0.
    if (group < 2) group = 1;
    std::uint64_t scale = 0;
    if (part == "hundred") {
      if (__builtin_mul_overflow(group, std::uint64_t{100}, &group)) return std::nullopt;
    } else if (is_scale_word(part, scale)) {
      // Product and sum are both checked, so a run too large for 64 bits has no value instead of a
      // wrapped one that might equal another number.
      std::uint64_t scaled = 0;
      if (__builtin_mul_overflow(group, scale, &scaled) || __builtin_add_overflow(total, scaled, &total)) {
        return std::nullopt;
      }
      group = 0;
    } else {
      return std::nullopt;
    }
  }
  std::uint64_t integer = 0;
  if (__builtin_add_overflow(total, group, &integer)) return std::nullopt;
  std::string written = sign + std::to_string(integer);
  if (split < parts.size()) {
    // "five point" with nothing after it has no value.
    if (split + 1 == parts.size()) return std::nullopt;
    written += '.';
    for (std::size_t k = split + 1; k < parts.size(); ++k) {
      // After the point each word must be one digit: "three point one four" is "3.14", while
      // "three point fourteen" has no value.
      auto digit = number_word_value(parts[k]);
      if (!digit || *digit >= 10) return std::nullopt;
      written += static_cast<char>('0' + *digit);
    }
  }
  // The same normal form as for digits, so "two point five zero" equals "2.5" and "minus zero"
  // equals "0".
  return canonical_number(written);
}

std::string joined(std::span<const std::string> parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

// Each part has to be a number word: "twenty-five" passes, "five-star" and "five-" do not. An
// empty text fails through its one empty part.
bool all_number_words(std::string_view lowered) {
  for (std::string_view part : split_at_hyphens(lowered)) {
    if (!is_number_word(part)) return false;
  }
  return true;
}

// ASCII letters are settled without decoding. The empty check has to come first, as both ways read
// the first character.
bool starts_with_capital(std::string_view core) {
  if (core.empty()) return false;
  if (core.front() >= 'A' && core.front() <= 'Z') return true;
  const char32_t first = decode_utf8_char(core, 0).value;
  return first >= U'\u00C0' && is_unicode_uppercase(first);
}

// A capitalised word after the first that is not a function word, or the written form of an
// enabled vocabulary rule.
bool passes_protected_word_test(std::string_view text, std::span<const SourceWord> words, std::size_t k,
                                std::span<const VocabularyRule> rules) {
  // The capital of word 0 is ignored because a sentence start explains it; check_smart_rewrite
  // compares that word's case separately. The vocabulary rules below apply to word 0 as well.
  const std::string_view core = word_core(text, words[k]);
  if (k > 0 && starts_with_capital(core) && !is_function_word(core)) return true;
  for (const VocabularyRule& rule : rules) {
    if (rule.enabled && equals_ignoring_ascii_case(core, rule.written)) return true;
  }
  return false;
}

// Matches do not overlap: "aa" occurs once in "aaa". An empty part is answered first, since the
// search would otherwise never move forward.
std::size_t count_occurrences(std::string_view text, std::string_view part) {
  if (part.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Keeps these four characters in order, so a moved mark shows as well as a missing one. Commas and
// full stops are left out and may differ.
std::string line_and_sentence_marks(std::string_view text) {
  std::string marks;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '!' || c == '?') marks += c;
  }
  return marks;
}

// One entry per word at the same index; the fragment finder and the alignment rely on that to get
// from a core back to its position.
std::vector<std::string> lowered_cores(std::string_view text, std::span<const SourceWord> words) {
  std::vector<std::string> cores;
  cores.reserve(words.size());
  for (const SourceWord& word : words) cores.push_back(lowercase_core(text, word));
  return cores;
}

// The deletions that turn the source's words into the rewrite's, preferring a match to a deletion
// and the shortest fragment to longer ones, or nothing when no sequence of deletions does.
std::expected<std::optional<std::vector<CleanupEdit>>, SmartGuardCode> align_by_fragment_deletions(
    std::string_view source, std::span<const SourceWord> source_words, std::span<const std::string> a,
    std::span<const std::string> b, const FragmentEnds& ends, const LocalJobControl& job) {
  // The table below takes (n + 1) * (m + 1) bytes, which is why the caller enforces the word limit
  // before it comes here.
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  const std::size_t width = m + 1;
  // One flag per (i, j): source words from i can become rewrite words from j.
  std::vector<std::uint8_t> ok((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint8_t& { return ok[i * width + j]; };
  // Both texts used up is the one successful end. The rest of the last row stays 0, so a rewrite
  // with words left over never aligns.
  at(n, m) = 1;
  // Runs from the last source word back because a cell reads only later rows: i + 1 for a match
  // and the fragment ends, which are all greater than i.
  for (std::size_t i = n; i-- > 0;) {
    if (auto checked = check_job(job); !checked) return std::unexpected(checked.error());
    for (std::size_t j = m + 1; j-- > 0;) {
      // A rewrite word can be consumed only by an equal source word, and a source word can be
      // skipped only as part of a fragment. Inserted, replaced or reordered words therefore have
      // no path.
      bool reachable = j < m && a[i] == b[j] && at(i + 1, j + 1);
      for (std::size_t k : ends[i]) {
        if (reachable) break;
        reachable = at(k, j) != 0;
      }
      at(i, j) = reachable ? 1 : 0;
    }
  }
  // An empty optional means that no alignment exists, while the error side of the result is kept
  // for an interrupted job. Callers have to check both.
  if (!at(0, 0)) return std::optional<std::vector<CleanupEdit>>();
  std::vector<CleanupEdit> deletions;
  std::size_t i = 0;
  std::size_t j = 0;
  // Retraces one path through the table. When i reaches n, j has reached m, as no other cell of
  // the last row is set.
  while (i < n) {
    if (auto checked = check_job(job); !checked) return std::unexpected(checked.error());
    // Equal words are not enough: the next cell must also reach the end, or the walk could enter
    // the first copy of a phrase and find no way out.
    if (j < m && a[i] == b[j] && at(i + 1, j + 1)) {
      ++i;
      ++j;
      continue;
    }
    std::size_t next = i;
    for (std::size_t k : ends[i]) {
      if (at(k, j)) {
        next = k;
        break;
      }
    }
    // The table says (i, j) is reachable, so one of the two ways on exists; anything else is a
    // table that contradicts itself, which must not pass as an alignment.
    if (next == i) return std::optional<std::vector<CleanupEdit>>();
    // The deletion runs up to the start of the next kept word, so the white space after the first
    // copy goes with it and the second copy takes its place.
    const std::size_t to = next < n ? source_words[next].start : source.size();
    deletions.push_back(new_cleanup_edit(source, source_words[i].start, to, "", "smart_repeated_fragment", ""));
    i = next;
  }
  return std::optional<std::vector<CleanupEdit>>(std::move(deletions));
}

}  // namespace

std::string_view smart_guard_name(SmartGuardCode code) { return kSmartGuardNames[static_cast<std::size_t>(code)]; }

// Recognises the interruptions by their exact text, so rewording one of these messages where it is
// made would turn it into model_error here. Every other failure is model_error as well.
SmartGuardCode smart_error_code(std::string_view message) {
  if (message == "Local cleanup stopped.") return SmartGuardCode::cleanup_stopped;
  if (message == "Local generation cancelled.") return SmartGuardCode::cancelled;
  if (message == "Local cleanup reached its deadline.") return SmartGuardCode::timeout;
  return SmartGuardCode::model_error;
}

// Expects one word already in lower case. "twenty-five" is not listed; all_number_words handles
// the hyphen.
bool is_number_word(std::string_view lowered) { return listed(kSmartNumberWords, lowered); }

// Position gives the value: "forty" is entry 2 of the tens, so 20 + 10 * 2 = 40. "oh" is a spoken
// zero, which lets "three point oh five" become "3.05". Words such as "hundred" have no value
// here, and spelled_run_value then tries them as scales.
std::optional<std::uint64_t> number_word_value(std::string_view lowered) {
  if (lowered == "oh") return 0;
  for (std::size_t k = 0; k < kZeroToNineteenWords.size(); ++k) {
    if (kZeroToNineteenWords[k] == lowered) return k;
  }
  for (std::size_t k = 0; k < kTwentyToNinetyWords.size(); ++k) {
    if (kTwentyToNinetyWords[k] == lowered) return 20 + 10 * k;
  }
  return std::nullopt;
}

// Gives equal numbers one spelling, so that they can be compared as text: "1,250.50" becomes
// "1250.5" and "+007" becomes "7". What is not a plain decimal number, such as "12%", has no
// canonical form.
std::optional<std::string> canonical_number(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != ',') s += c;
  }
  bool negative = false;
  std::string_view rest = s;
  if (rest.starts_with('-')) {
    negative = true;
    rest.remove_prefix(1);
  } else if (rest.starts_with('+')) {
    rest.remove_prefix(1);
  }
  const std::size_t dot = rest.find('.');
  std::string_view integer = rest.substr(0, dot);
  std::optional<std::string_view> fraction;
  if (dot != std::string_view::npos) {
    fraction = rest.substr(dot + 1);
    // A second point, as in "1.2.3", means that this is no decimal number.
    if (fraction->find('.') != std::string_view::npos) return std::nullopt;
  }
  // The integer part may be missing only when a point was written: ".5" goes on and becomes "0.5",
  // a lone "-" is refused.
  if (integer.empty() ? !fraction : !all_ascii_digits(integer)) return std::nullopt;
  if (fraction && !all_ascii_digits(*fraction)) return std::nullopt;
  while (!integer.empty() && integer.front() == '0') integer.remove_prefix(1);
  std::string_view digits = fraction.value_or("");
  while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  const std::string whole = integer.empty() ? std::string("0") : std::string(integer);
  // Zero loses its sign and its fraction, so "-0.00" and "0" are equal.
  if (whole == "0" && digits.empty()) return std::string("0");
  std::string result = negative ? "-" + whole : whole;
  if (!digits.empty()) result += "." + std::string(digits);
  return result;
}

// Lists the numbers of a text by value, in order. A token with digits is one item by itself, and
// neighbouring spelled words are one item together: "5 million" gives "5" and "1000000", "five
// million" gives "5000000".
std::vector<std::string> smart_number_list(std::string_view text, std::span<const SourceWord> words) {
  std::vector<std::string> items;
  std::size_t k = 0;
  while (k < words.size()) {
    const std::string_view token = number_token(text, words[k]);
    if (holds_numeric(token)) {
      auto canonical = canonical_number(token);
      // The prefix marks a token that holds digits but cannot be read, such as "3pm". It is then
      // compared as written, apart from its edge marks.
      items.push_back(canonical ? std::move(*canonical) : "literal:" + std::string(token));
      ++k;
      continue;
    }
    std::vector<std::string> parts;
    std::size_t next = k;
    while (next < words.size()) {
      const std::string lowered = lowercase_core(text, words[next]);
      bool joins = all_number_words(lowered);
      // "and" belongs to a number only between number words: "one hundred and five" is one run
      // worth 105, while in "five and then" the run ends at "five".
      if (!joins && lowered == "and" && !parts.empty() && next + 1 < words.size()) {
        joins = is_number_word(lowercase_core(text, words[next + 1]));
      }
      if (!joins) break;
      for (std::string_view part : split_at_hyphens(lowered)) parts.emplace_back(part);
      ++next;
      // A mark after a word closes the run with that word still in it. "five, six" is therefore
      // two numbers and not the sum 11.
      if (has_trailing_punctuation(words[next - 1])) break;
    }
    // Without a run the walk moves on by one word. With one, `next` is already past k, so the loop
    // advances either way.
    if (parts.empty()) {
      ++k;
      continue;
    }
    auto value = spelled_run_value(parts);
    items.push_back(value ? std::move(*value) : joined(parts));
    k = next;
  }
  return items;
}

// Lists how the numbers are written instead of what they are worth, marks included. "five" and "5"
// differ here though their values agree, and so do "five" and "five,". Capitals in spelled words
// are ignored.
std::vector<std::string> number_word_list(std::string_view text, std::span<const SourceWord> words) {
  std::vector<std::string> items;
  for (const SourceWord& word : words) {
    const std::string lowered = lowercase_core(text, word);
    if (holds_numeric(lowered)) {
      items.emplace_back(whole_word(text, word));
      continue;
    }
    for (std::string_view part : split_at_hyphens(lowered)) {
      if (is_number_word(part)) {
        items.push_back(unicode_lowercase(whole_word(text, word)));
        // One item per word, even when several of its parts are number words, as in "twenty-five".
        break;
      }
    }
  }
  return items;
}

// Repeated words stay in the list and marks stay on the words, so comparing two lists notices a
// protected word that was dropped, doubled, moved or given a comma.
std::vector<std::string> protected_word_list(std::string_view text, std::span<const SourceWord> words,
                                             std::span<const VocabularyRule> rules) {
  std::vector<std::string> items;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k].is_protected || passes_protected_word_test(text, words, k, rules)) {
      items.emplace_back(whole_word(text, words[k]));
    }
  }
  return items;
}

// For each word i, collects the ends k for which words i to k - 1 are said again directly from k
// on. In "we sat in the old house in the old house today", word 2 gets the end 6, so the first "in
// the old house" may be deleted. Phrases have two to eight words. `lowered_cores` must match
// `words` index by index.
std::expected<FragmentEnds, SmartGuardCode> find_repeated_fragments(std::string_view source,
                                                                    std::span<const SourceWord> words,
                                                                    std::span<const std::string> lowered_cores,
                                                                    std::span<const VocabularyRule> rules,
                                                                    const LocalJobControl& job) {
  const std::size_t n = words.size();
  FragmentEnds ends(n);
  // Per word: whether it may take part at all, and whether it may be inside a fragment's copies.
  std::vector<bool> unmarked(n);
  std::vector<bool> plain(n);
  for (std::size_t k = 0; k < n; ++k) {
    const SourceWord& word = words[k];
    unmarked[k] = !word.is_protected && !word.literal && !passes_protected_word_test(source, words, k, rules);
    // Equal bounds mean that no mark touches the word. The comma in "in the box, in the box" thus
    // keeps both copies, as does a guard or number word inside the phrase.
    plain[k] = !is_guard_word(lowered_cores[k]) && !is_number_word(lowered_cores[k]) && word.start == word.core_start &&
               word.end == word.core_end;
  }
  // A line break or any other character between the words ends the candidate, so a deletion never
  // removes a line break.
  auto spaces_and_tabs_only = [&](std::size_t k) {
    return gap_after_word(source, words, k).find_first_not_of(" \t") == std::string_view::npos;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (auto checked = check_job(job); !checked) return std::unexpected(checked.error());
    for (std::size_t e = 2; e <= 8; ++e) {
      // Some word has to follow the second copy, and the test of the marks below reads it at i + 2
      // * e. A longer phrase would reach further still, so the search for this i ends.
      if (i + 2 * e >= n) break;
      bool fragment = true;
      for (std::size_t t = 0; t < e && fragment; ++t) fragment = lowered_cores[i + t] == lowered_cores[i + e + t];
      // Includes the word after both copies. That word must not be protected, but it may be a
      // number or carry punctuation, as the next loop stops before it.
      for (std::size_t k = i; k <= i + 2 * e && fragment; ++k) fragment = unmarked[k];
      for (std::size_t k = i; k < i + 2 * e && fragment; ++k) fragment = plain[k] && spaces_and_tabs_only(k);
      if (!fragment) continue;
      // A phrase must mix function words and content words; a doubled run of only one kind is not
      // offered for deletion.
      bool function_word = false;
      bool content_word = false;
      bool blocked = false;
      for (std::size_t k = i; k < i + e; ++k) {
        (is_function_word(lowered_cores[k]) ? function_word : content_word) = true;
        blocked = blocked || listed(kFragmentBlockers, lowered_cores[k]);
      }
      // Besides an opener in front, a content word directly followed by one will do. Reading i + 1
      // is in range because a phrase has at least two words.
      const bool opens = listed(kFragmentOpeners, lowered_cores[i]) ||
                         (!is_function_word(lowered_cores[i]) && listed(kFragmentOpeners, lowered_cores[i + 1]));
      // Lengths are tried in rising order, so each list is sorted with the shortest phrase first.
      // The alignment takes the first end that works and depends on this.
      if (function_word && content_word && opens && !blocked) ends[i].push_back(i + e);
    }
  }
  return ends;
}

// Returns nothing when the rewrite is accepted and otherwise the first code found. When a rewrite
// breaks several rules, the order of the steps decides which one is reported.
std::optional<SmartGuardCode> check_smart_rewrite(std::string_view source, std::string_view rewrite,
                                                  std::span<const VocabularyRule> rules, const LocalJobControl& job) {
  if (auto checked = check_job(job); !checked) return checked.error();
  // An unchanged text passes before the size limits and all other guards.
  if (rewrite == source) return std::nullopt;
  if (!is_unicode_blank(source) && is_unicode_blank(rewrite)) return SmartGuardCode::empty_output;
  // Measured in bytes before either text is lower-cased or split, which bounds the work of the
  // steps below.
  if (source.size() > kSmartSourceLimitBytes || rewrite.size() > kSmartRewriteLimitBytes) {
    return SmartGuardCode::input_limit;
  }

  // Leading white space would otherwise hide a reply prefix from the comparison.
  const std::string s = unicode_lowercase(trim_unicode_white_space_start(source));
  const std::string r = unicode_lowercase(trim_unicode_white_space_start(rewrite));
  for (std::string_view prefix : kReplyPrefixes) {
    // A speaker may really dictate "Here is the plan", so a prefix counts only when the source
    // does not begin with it too.
    if (r.starts_with(prefix) && !s.starts_with(prefix)) return SmartGuardCode::reply_or_refusal;
  }
  // These tags are refused without a look at the source, even if they were dictated.
  if (contains_text(r, "<think>") || contains_text(r, "</think>")) return SmartGuardCode::reply_or_refusal;

  // Holds the job by reference, so it must not outlive this call.
  const InterruptCheck interrupt = [&job] { return check_local_job_interrupt(job); };
  auto source_split = split_source_words(source, interrupt);
  if (!source_split) return smart_error_code(source_split.error().message);
  auto rewrite_split = split_source_words(rewrite, interrupt);
  if (!rewrite_split) return smart_error_code(rewrite_split.error().message);
  const std::vector<SourceWord>& source_words = *source_split;
  const std::vector<SourceWord>& rewrite_words = *rewrite_split;

  if (smart_number_list(source, source_words) != smart_number_list(rewrite, rewrite_words)) {
    return SmartGuardCode::number_changed;
  }
  // Closes what the comparison by value leaves open: "five" rewritten as "5" has the same value
  // but another form.
  if (number_word_list(source, source_words) != number_word_list(rewrite, rewrite_words)) {
    return SmartGuardCode::number_changed;
  }
  if (protected_word_list(source, source_words, rules) != protected_word_list(rewrite, rewrite_words, rules)) {
    return SmartGuardCode::protected_span_changed;
  }

  auto spans = find_preserved_address_spans(source, interrupt);
  if (!spans) return SmartGuardCode::protected_span_changed;
  for (const PreservedSpan& span : *spans) {
    const std::string_view address = source.substr(span.start, span.end - span.start);
    // Compares counts because an address can stand in the source more than once. It may be neither
    // altered nor dropped nor added again.
    if (count_occurrences(source, address) != count_occurrences(rewrite, address)) {
      return SmartGuardCode::protected_span_changed;
    }
  }

  const std::vector<std::string> a = lowered_cores(source, source_words);
  const std::vector<std::string> b = lowered_cores(rewrite, rewrite_words);
  // The alignment would refuse these words too, as it has no way to insert one. Looking here first
  // gives the more exact code. New function words are left for the alignment to refuse.
  for (const std::string& word : b) {
    if (std::ranges::find(a, word) == a.end() && !is_function_word(word)) return SmartGuardCode::novel_content_words;
  }

  // Counts characters instead of bytes and stays in whole numbers. For a source of 100 characters,
  // rewrites of 50 to 120 pass, while 49 and 121 are refused.
  const std::size_t source_chars = code_points(source).size();
  const std::size_t rewrite_chars = code_points(rewrite).size();
  if (2 * rewrite_chars < source_chars || 6 * source_chars < 5 * rewrite_chars) return SmartGuardCode::length_ratio;

  if (a.size() > kSmartWordLimit || b.size() > kSmartWordLimit) return SmartGuardCode::input_limit;

  // The protected words skip the capital of word 0, so a changed case there, such as "Paris" to
  // "paris", has to be caught here.
  if (!a.empty() && !b.empty() && a.front() == b.front() &&
      word_core(source, source_words.front()) != word_core(rewrite, rewrite_words.front())) {
    return SmartGuardCode::protected_span_changed;
  }

  auto ends = find_repeated_fragments(source, source_words, a, rules, job);
  if (!ends) return ends.error();
  auto alignment = align_by_fragment_deletions(source, source_words, a, b, *ends, job);
  if (!alignment) return alignment.error();
  if (!*alignment) return SmartGuardCode::unsafe_deletion_or_reordering;
  // With the first copies gone, the words equal those of the rewrite in lower case, which leaves
  // only case, marks and spacing to explain.
  auto reduced = apply_cleanup_edits(source, **alignment, interrupt);
  if (!reduced) return SmartGuardCode::unsafe_deletion_or_reordering;

  // The edits below are positions in the reduced text, so the revision has to be taken from it and
  // not from the source.
  auto revision = compute_source_revision(*reduced, interrupt);
  if (!revision) return smart_error_code(revision.error().message);
  auto edits = validate_model_rewrite(*reduced, *revision, rewrite, rules, interrupt);
  if (!edits) return SmartGuardCode::unsafe_formatting;
  auto applied = apply_cleanup_edits(*reduced, *edits, interrupt);
  // Accepted edits are not enough: applying them must give the rewrite byte for byte, so no
  // difference passes unexplained.
  if (!applied || *applied != rewrite) return SmartGuardCode::unsafe_formatting;

  // A "?" turned into a full stop or a moved line break is refused here even when the edit
  // validation let it through.
  if (line_and_sentence_marks(source) != line_and_sentence_marks(rewrite)) return SmartGuardCode::unsafe_formatting;

  // A job interrupted during the last steps ends with its own code instead of an acceptance.
  if (auto checked = check_job(job); !checked) return checked.error();
  return std::nullopt;
}

}  // namespace murmlet::cleanup
