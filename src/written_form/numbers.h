#pragma once
// Spoken numbers: the English number words, the readers that turn spoken number words into values
// (cardinals, decimals, years, ordinals, ranges) and the writers that turn values into digits with
// grouping commas. Every reader works on span words (lower case, marks trimmed, hyphenated words
// split) and answers nothing rather than guess; an overflow of the 128-bit arithmetic is nothing
// too. Everything here is a pure function.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmlet {

using NumberValue = __int128;
using SpanWordList = std::vector<std::string>;
using SpanWordsView = std::span<const std::string>;

inline bool contains_word(SpanWordsView words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

inline std::size_t count_word(SpanWordsView words, std::string_view word) {
  return static_cast<std::size_t>(std::count(words.begin(), words.end(), word));
}

// A decimal value: the integer of all its digits and how many of them follow the point (0 to 36).
// 2.50 is {250, 2}; 1,200 is {1200, 0}.
struct DecimalValue {
  NumberValue mantissa = 0;
  int fraction_digits = 0;
  bool operator==(const DecimalValue&) const = default;
};

// Whether "a" may stand for "one" before "hundred" or a scale word (*a thousand*).
enum class ArticleAsOne : bool { No = false, Yes = true };
// Whether a single-digit value is written in digits all the same (it stays in words otherwise).
enum class SingleDigits : bool { KeepInWords = false, Force = true };

// The two written ends of a spoken range "X to Y".
struct RangeTexts {
  std::string low;
  std::string high;
  bool operator==(const RangeTexts&) const = default;
};

// The comparable words of a text: lower-cased, "a.m."/"p m" joined to "am"/"pm", hyphens between
// word characters split, each piece without its surrounding marks.
SpanWordList span_words(std::string_view text);
// The word without surrounding marks, or nothing when nothing is left.
std::optional<std::string> clean_span_word(std::string_view word);

std::optional<NumberValue> scale_word_value(std::string_view word);
// The value of a unit word ("zero" to "nineteen") or a tens word ("ten" to "ninety").
std::optional<NumberValue> number_word_value(std::string_view word);
// "7" for "seven", "20" for "twenty", "0" for "o" and "oh", otherwise the word itself.
std::string digits_of_word(std::string_view word);
// The integer in plain decimal digits, without grouping ("-1984").
std::string integer_text(NumberValue value);
// An optional sign and ASCII digits, read as a signed 128-bit integer.
std::optional<NumberValue> read_integer_word(std::string_view word);
// A written number: an optional "-", digits or comma-grouped digits, an optional fraction ("-1,200.5").
bool is_decimal_digit_word(std::string_view word);

// Month index 0 to 11, compared ASCII case-insensitively.
std::optional<int> month_index(std::string_view word);
// "January" to "December".
std::string_view month_name(int index);
// Days of the month at `index`; February follows the year, 2000 when none is known.
int days_in_month(int index, std::optional<NumberValue> year);

bool is_measure_unit(std::string_view word);
bool is_time_unit(std::string_view word);
bool is_currency_word(std::string_view word);
// "$" for dollars, "€" for euros.
std::optional<std::string_view> currency_symbol_of_word(std::string_view word);
// "zero" to "nineteen" for 0 to 19.
std::string_view unit_word(int value);
// "twenty" to "ninety" for 2 to 9 tens ("zero" for 0, "ten" for 1).
std::string_view tens_word(int tens);
// The first ordinal word whose cardinal word this is: "one" gives "first"; "trillion" gives nothing.
std::optional<std::string_view> cardinal_word_to_ordinal(std::string_view word);
// "first" gives "one", "hundredth" gives "hundred".
std::optional<std::string_view> ordinal_word_to_cardinal(std::string_view word);
// "st", "nd", "rd" or "th".
std::string_view ordinal_suffix(NumberValue n);

std::optional<NumberValue> parse_below_thousand(SpanWordsView words);
std::optional<NumberValue> parse_cardinal_words(SpanWordsView words, ArticleAsOne allow_a);
// Spoken thousands groups of digits joined: "12" "345" "678" becomes "12345678".
SpanWordList merge_digit_groups(SpanWordsView words);
std::optional<DecimalValue> parse_decimal_words(SpanWordsView words, ArticleAsOne allow_a);
bool is_decimal_or_scale_word(std::string_view word);
std::optional<NumberValue> parse_year_words(SpanWordsView words);
std::optional<NumberValue> parse_ordinal_words(SpanWordsView words);
std::optional<RangeTexts> parse_range_words(SpanWordsView words, SingleDigits force);
// The written digits of a spoken number; nothing also means the number stays in words.
std::optional<std::string> format_number_words(SpanWordsView words, SingleDigits force, ArticleAsOne allow_a);

// 12,345.67 for {1234567, 2}; "0.05" for {5, 2}; 1,000 for {1000, 0}.
std::string format_decimal(NumberValue mantissa, int fraction_digits);
// format_decimal without trailing zeros after the point, nor a trailing point.
std::string format_decimal_trimmed(NumberValue mantissa, int fraction_digits);
// Whether the integer part of the absolute value is below 10.
bool is_single_digit_value(NumberValue mantissa, int fraction_digits);

}  // namespace murmlet
