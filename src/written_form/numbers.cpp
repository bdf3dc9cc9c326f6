/*
 * Turns words of a transcript into numbers and numbers back into written text. Raw text is first
 * cut into lower-case words by span_words; the parsers then build on one another, with groups
 * below a thousand feeding cardinals, cardinals feeding decimals, and years, ordinals and ranges
 * reusing those readings. A decimal travels as an integer mantissa with a count of fraction
 * digits, so 2.50 is 250 with 2 and its last zero survives until formatting. Input that is no
 * number, or a step that overflows, gives an empty optional. The only shared state is constant
 * tables and patterns compiled once.
 */
#include "written_form/numbers.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/fatal.h"
#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "written_form/patterns.h"

namespace murmlet {
namespace {

using Magnitude = unsigned __int128;

// The index is the value, so the order is fixed. The first ten entries also serve as the spoken
// digits after a decimal point.
constexpr std::array<std::string_view, 20> kUnitWords = {
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
};
// The index times ten is the value; "zero" and "ten" are there so that "twenty" falls on index 2.
constexpr std::array<std::string_view, 10> kTensWords = {
    "zero", "ten", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety",
};
// "hundred" is not listed: it is read inside a group below a thousand, while these words close
// such a group.
struct ScaleWord {
  std::string_view word;
  NumberValue value;
};
constexpr std::array<ScaleWord, 4> kScaleWords = {{
    {"thousand", 1'000},
    {"million", 1'000'000},
    {"billion", 1'000'000'000},
    {"trillion", 1'000'000'000'000},
}};
// Runs parallel to kOrdinalCardinals: entry i here is the ordinal of entry i there, so an entry
// added to one table needs its partner at the same place in the other.
constexpr std::array<std::string_view, 32> kOrdinalWords = {
    "zeroth",    "first",       "second",     "third",      "fourth",    "fifth",      "sixth",      "seventh",
    "eighth",    "ninth",       "tenth",      "eleventh",   "twelfth",   "thirteenth", "fourteenth", "fifteenth",
    "sixteenth", "seventeenth", "eighteenth", "nineteenth", "twentieth", "thirtieth",  "fortieth",   "fiftieth",
    "sixtieth",  "seventieth",  "eightieth",  "ninetieth",  "hundredth", "thousandth", "millionth",  "billionth",
};
constexpr std::array<std::string_view, 32> kOrdinalCardinals = {
    "zero",    "one",       "two",      "three",    "four",    "five",     "six",      "seven",
    "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen", "fourteen", "fifteen",
    "sixteen", "seventeen", "eighteen", "nineteen", "twenty",  "thirty",   "forty",    "fifty",
    "sixty",   "seventy",   "eighty",   "ninety",   "hundred", "thousand", "million",  "billion",
};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};
constexpr std::array<std::string_view, 87> kMeasureUnits = {
    "millisecond", "milliseconds", "microsecond", "microseconds", "nanosecond", "nanoseconds", "gig",
    "gigs",        "gigabyte",     "gigabytes",   "megabyte",     "megabytes",  "kilobyte",    "kilobytes",
    "byte",        "bytes",        "bit",         "bits",         "terabyte",   "terabytes",   "hertz",
    "kilohertz",   "megahertz",    "gigahertz",   "volt",         "volts",      "watt",        "watts",
    "kilowatt",    "kilowatts",    "amp",         "amps",         "ampere",     "amperes",     "pixel",
    "pixels",      "meter",        "meters",      "metre",        "metres",     "kilometer",   "kilometers",
    "kilometre",   "kilometres",   "centimeter",  "centimeters",  "centimetre", "centimetres", "millimeter",
    "millimeters", "millimetre",   "millimetres", "inch",         "inches",     "foot",        "feet",
    "mile",        "miles",        "gram",        "grams",        "kilogram",   "kilograms",   "milligram",
    "milligrams",  "liter",        "liters",      "litre",        "litres",     "pound",       "pounds",
    "ounce",       "ounces",       "degree",      "degrees",      "gb",         "mb",          "kb",
    "tb",          "mhz",          "ghz",         "hz",           "db",         "dpi",         "fps",
    "ms",          "mbps",         "gbps",
};
// Kept apart from kMeasureUnits, so that callers can tell a duration from other measures.
constexpr std::array<std::string_view, 14> kTimeUnits = {
    "second", "seconds", "minute", "minutes", "hour",   "hours", "day",
    "days",   "week",    "weeks",  "month",   "months", "year",  "years",
};

// Signed overflow is undefined behaviour in C++, so arithmetic that may leave the range goes
// through the checking builtins and gives nothing instead.
std::optional<NumberValue> checked_multiply(NumberValue a, NumberValue b) {
  NumberValue product;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

std::optional<NumberValue> checked_add(NumberValue a, NumberValue b) {
  NumberValue sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// -(-2^127) does not fit; the negation is checked like every other step.
std::optional<NumberValue> checked_negate(NumberValue a) {
  NumberValue negated;
  if (__builtin_sub_overflow(NumberValue(0), a, &negated)) return std::nullopt;
  return negated;
}

Magnitude magnitude_of(NumberValue value) {
  // Unsigned arithmetic wraps by definition, so -2^127 has its magnitude 2^127 here.
  return value < 0 ? Magnitude(0) - static_cast<Magnitude>(value) : static_cast<Magnitude>(value);
}

std::string magnitude_text(Magnitude value) {
  std::string digits;
  // The loop body runs once even for 0, which therefore gives "0" and not an empty text. Digits
  // come out lowest first, hence the reversal below.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// ^(?:\d+|\d{1,3}(?:,\d{3})+)$
bool is_grouped_digit_word(std::string_view word) {
  if (all_ascii_digits(word)) return true;
  std::size_t comma = word.find(',');
  // One to three digits must come before the first comma: "1,234" passes here, "1234,567" and
  // ",234" do not.
  if (comma == std::string_view::npos || comma == 0 || comma > 3) return false;
  if (!all_ascii_digits(word.substr(0, comma))) return false;
  // The rest still starts with its comma, so it splits into blocks of four characters: "1,234,567"
  // leaves ",234" and ",567".
  std::string_view rest = word.substr(comma);
  if (rest.size() % 4 != 0) return false;
  for (std::size_t at = 0; at < rest.size(); at += 4) {
    if (rest[at] != ',' || !all_ascii_digits(rest.substr(at + 1, 3))) return false;
  }
  return true;
}

// ^\d+(?:\.\d+)?$ with the point required when `point_required` is set.
bool is_plain_decimal_word(std::string_view word, bool point_required) {
  // Neither a sign nor grouping commas are accepted here, unlike in is_decimal_digit_word.
  std::size_t point = word.find('.');
  if (point == std::string_view::npos) return !point_required && all_ascii_digits(word);
  return all_ascii_digits(word.substr(0, point)) && all_ascii_digits(word.substr(point + 1));
}

bool is_fraction_digit_word(std::string_view word) {
  if (word == "o" || word == "oh") return true;
  if (word.size() == 1 && is_ascii_digit(word[0])) return true;
  // The search stops before "ten", so "twelve" after a point is not taken as one digit but goes
  // through the two-digit reading in parse_unsigned_decimal.
  auto unit = std::find(kUnitWords.begin(), kUnitWords.begin() + 10, word);
  return unit != kUnitWords.begin() + 10;
}

// Both bounds are inclusive, and an article is not read as one.
std::optional<NumberValue> read_cardinal_in(SpanWordsView words, NumberValue low, NumberValue high) {
  std::optional<NumberValue> value = parse_cardinal_words(words, ArticleAsOne::No);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// 10^exponent, or nothing when it does not fit.
std::optional<Magnitude> power_of_ten(int exponent) {
  Magnitude power = 1;
  for (int i = 0; i < exponent; ++i) {
    // 10^38 still fits the unsigned 128 bits; 10^39 does not.
    if (__builtin_mul_overflow(power, Magnitude(10), &power)) return std::nullopt;
  }
  return power;
}

// The integer part of |value|: nothing only when the point lies beyond every digit a mantissa
// can hold, which makes the integer part 0.
Magnitude integer_part_magnitude(const DecimalValue& value) {
  std::optional<Magnitude> divisor = power_of_ten(value.fraction_digits);
  return divisor ? magnitude_of(value.mantissa) / *divisor : 0;
}

// Orders two non-negative decimals by value.
bool decimal_not_greater(const DecimalValue& a, const DecimalValue& b) {
  // Both mantissas are brought to the larger count of fraction digits: 2.5 against 10 is 25 with 1
  // against 10 with 0, which compares as 25 against 100. Only the side with fewer digits is
  // scaled, so at most one side can overflow.
  int digits = std::max(a.fraction_digits, b.fraction_digits);
  std::optional<NumberValue> scaled_a = a.mantissa;
  std::optional<NumberValue> scaled_b = b.mantissa;
  for (int i = a.fraction_digits; i < digits && scaled_a; ++i) scaled_a = checked_multiply(*scaled_a, 10);
  for (int i = b.fraction_digits; i < digits && scaled_b; ++i) scaled_b = checked_multiply(*scaled_b, 10);
  // A side that no longer fits is larger than anything that does.
  if (!scaled_a) return !scaled_b;
  if (!scaled_b) return true;
  return *scaled_a <= *scaled_b;
}

bool is_scale_or_hundred(const std::string& word) { return word == "hundred" || scale_word_value(word).has_value(); }

// ---- span words ----------------------------------------------------------------------------

struct SpanPatterns {
  // Lower-case letters are enough, as the text is lower-cased before matching. The optional last
  // dot is consumed too, so "a.m." becomes "am".
  pcre2_code* dotted_meridiem = compile_fixed_pattern(R"(\b([ap])\s*\.\s*m\.?)");
  pcre2_code* spaced_meridiem = compile_fixed_pattern(R"(\b([ap])\s+m\b)");
  // A word character is required on both sides, so the minus of "-5" stays and
  // is_decimal_digit_word can read it.
  pcre2_code* hyphen = compile_fixed_pattern(R"((\w)-(\w))");
};

// The first call compiles the patterns; C++ runs the initializer of a local static once even when
// several threads arrive together.
const SpanPatterns& span_patterns() {
  // Never freed: the patterns are shared read-only by every thread for the life of the process.
  static const SpanPatterns* patterns = new SpanPatterns();
  return *patterns;
}

// The period is left out because it is trimmed only at the end of a word, which keeps the point of
// ".5". The curly quotes take three bytes each, so marks are compared as strings, not as
// characters.
constexpr std::array<std::string_view, 12> kSurroundingMarks = {",", ";", ":", "!", "?",      "\"",
                                                                "(", ")", "[", "]", "\u201C", "\u201D"};

}  // namespace

// ^-?(?:\d+|\d{1,3}(?:,\d{3})+)(?:\.\d+)?$
bool is_decimal_digit_word(std::string_view word) {
  // "-1,234.50" is checked in steps: the minus is dropped, "50" must be digits, and "1,234" must
  // be a grouped integer.
  if (word.starts_with('-')) word.remove_prefix(1);
  std::size_t point = word.find('.');
  if (point != std::string_view::npos) {
    if (!all_ascii_digits(word.substr(point + 1))) return false;
    word = word.substr(0, point);
  }
  return is_grouped_digit_word(word);
}

// Writes no grouping commas, so the result can be joined to more digits and read again;
// format_decimal is the one that groups.
std::string integer_text(NumberValue value) { return (value < 0 ? "-" : "") + magnitude_text(magnitude_of(value)); }

// Lower-cases, joins meridiems, splits hyphens, then cuts at white space and cleans each piece:
// "Twenty-Five A.M., ok" gives twenty, five, am, ok. Meridiems must be joined before the cut, or
// "a m" would end up as two words.
SpanWordList span_words(std::string_view text) {
  const SpanPatterns& patterns = span_patterns();
  // Every span the proposals try passes through here, so plain ASCII text skips ICU and each
  // pattern that cannot match it: the meridiems need a "." or a white space before "m", the
  // hyphen rule a "-".
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The typographic apostrophe becomes the plain one, so both spellings of a contraction give the
  // same word. ASCII text cannot contain it and skips the replacement.
  std::string lowered = ascii ? ascii_lowercase(text) : replace_all(unicode_lowercase(text), "\u2019", "'");
  // The tests passed in look for ASCII characters only, so text that holds others runs every
  // pattern without them.
  auto may_hold = [&](auto&& test) { return !ascii || test(); };
  if (may_hold([&] { return lowered.find('.') != std::string::npos; })) {
    lowered = substitute_pattern(patterns.dotted_meridiem, lowered, "${1}m");
  }
  if (may_hold([&] {
        return lowered.find_first_of(" \t\n\v\f\r") != std::string::npos && lowered.find('m') != std::string::npos;
      })) {
    lowered = substitute_pattern(patterns.spaced_meridiem, lowered, "${1}m");
  }
  if (may_hold([&] { return lowered.find('-') != std::string::npos; })) {
    // One pass leaves every other hyphen of "a-b-c": the match that ends on "b" consumes it.
    lowered = substitute_pattern(patterns.hyphen, lowered, "$1 $2");
    // Two passes are enough: the first turns "a-b-c-d" into "a b-c d", and the hyphens it leaves
    // no longer share a letter with one another.
    lowered = substitute_pattern(patterns.hyphen, lowered, "$1 $2");
  }

  SpanWordList words;
  std::size_t piece_start = 0;
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(lowered.size());
  // Adds the piece from piece_start up to `end`. Neighbouring white space gives an empty piece and
  // lone punctuation cleans to nothing; neither adds a word.
  auto end_piece = [&](std::size_t end) {
    if (end > piece_start) {
      if (std::optional<std::string> word =
              clean_span_word(std::string_view(lowered).substr(piece_start, end - piece_start))) {
        words.push_back(std::move(*word));
      }
    }
  };
  while (at < length) {
    std::int32_t start = at;
    UChar32 c = 0;
    // Moves `at` past one whole code point, which is why `start` is kept to end the piece before
    // the space. Malformed bytes give a negative value and stay part of the word.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(lowered.data()), at, length, c);
    if (c >= 0 && is_unicode_white_space(static_cast<char32_t>(c))) {
      end_piece(static_cast<std::size_t>(start));
      piece_start = static_cast<std::size_t>(at);
    }
  }
  // The last word has no white space after it to end it.
  end_piece(lowered.size());
  return words;
}

std::optional<std::string> clean_span_word(std::string_view word) {
  // Most words have no mark at either end: a first byte that begins no mark and a last byte that
  // ends none (the curly quotes begin with 0xE2 and end with 0x9C or 0x9D) need no trimming.
  constexpr std::string_view kMarkEdges = ",;:!?\"()[]";
  if (!word.empty() && kMarkEdges.find(word.front()) == std::string_view::npos && word.front() != '\xE2' &&
      kMarkEdges.find(word.back()) == std::string_view::npos && word.back() != '.' && word.back() != '\x9C' &&
      word.back() != '\x9D') {
    return std::string(word);
  }
  bool trimmed = true;
  // Repeats until a full round removes nothing, because one mark can hide another listed earlier:
  // for a quoted word in parentheses, the first round takes the parentheses and the second the
  // quotes.
  while (trimmed && !word.empty()) {
    trimmed = false;
    for (std::string_view mark : kSurroundingMarks) {
      if (word.starts_with(mark)) {
        word.remove_prefix(mark.size());
        trimmed = true;
      }
      if (word.ends_with(mark)) {
        word.remove_suffix(mark.size());
        trimmed = true;
      }
    }
  }
  while (word.ends_with('.')) word.remove_suffix(1);
  // An empty word, or one made up of marks and periods such as "...", gives nothing.
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

std::optional<NumberValue> scale_word_value(std::string_view word) {
  for (const ScaleWord& scale : kScaleWords) {
    if (scale.word == word) return scale.value;
  }
  return std::nullopt;
}

// Knows exact single words only: 0 to 19 and the tens up to ninety. Digits, "hundred" and the
// scale words give nothing.
std::optional<NumberValue> number_word_value(std::string_view word) {
  for (std::size_t i = 0; i < kUnitWords.size(); ++i) {
    if (kUnitWords[i] == word) return static_cast<NumberValue>(i);
  }
  // "zero" and "ten" were already found among the units, so in effect this finds "twenty" to
  // "ninety".
  for (std::size_t i = 0; i < kTensWords.size(); ++i) {
    if (kTensWords[i] == word) return static_cast<NumberValue>(10 * i);
  }
  return std::nullopt;
}

// A word that is neither a number word nor "o" or "oh" comes back unchanged. That suits written
// digits, but callers must have checked that the word is a digit at all.
std::string digits_of_word(std::string_view word) {
  if (word == "o" || word == "oh") return "0";
  if (std::optional<NumberValue> value = number_word_value(word)) return integer_text(*value);
  return std::string(word);
}

std::optional<NumberValue> read_integer_word(std::string_view word) {
  bool negative = false;
  if (word.starts_with('+') || word.starts_with('-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (!all_ascii_digits(word)) return std::nullopt;
  // Accumulated downwards, so that -2^127, which has no positive counterpart, reads too.
  NumberValue value = 0;
  for (char c : word) {
    // For "12" the value goes 0, -1, -12, and the negation at the end gives 12.
    if (__builtin_mul_overflow(value, NumberValue(10), &value)) return std::nullopt;
    if (__builtin_sub_overflow(value, NumberValue(c - '0'), &value)) return std::nullopt;
  }
  // A positive 2^127 was accumulated as -2^127 and fails in this negation, so it gives nothing.
  return negative ? std::optional<NumberValue>(value) : checked_negate(value);
}

// The index counts from 0, January being 0; month_name and days_in_month expect the same count.
std::optional<int> month_index(std::string_view word) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (equals_ignoring_ascii_case(kMonthNames[i], word)) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::string_view month_name(int index) {
  return index >= 0 && index < static_cast<int>(kMonthNames.size()) ? kMonthNames[static_cast<std::size_t>(index)]
                                                                    : std::string_view();
}

// Indexes 3, 5, 8 and 10 are April, June, September and November. An index outside 0 to 11 is not
// rejected and gives 31.
int days_in_month(int index, std::optional<NumberValue> year) {
  switch (index) {
    case 3:
    case 5:
    case 8:
    case 10: return 30;
    case 1: {
      // Without a year, February gets 29 days, since 2000 was a leap year and the date may exist.
      NumberValue y = year.value_or(2000);
      // 2024 is a leap year by the first half, 2000 by the second; 1900 is divisible by 100 but
      // not by 400 and gives 28 days.
      bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      return leap ? 29 : 28;
    }
    default: return 31;
  }
}

bool is_measure_unit(std::string_view word) { return is_one_of(kMeasureUnits, word); }

bool is_time_unit(std::string_view word) { return is_one_of(kTimeUnits, word); }

bool is_currency_word(std::string_view word) { return currency_symbol_of_word(word).has_value(); }

std::optional<std::string_view> currency_symbol_of_word(std::string_view word) {
  if (word == "dollar" || word == "dollars") return "$";
  if (word == "euro" || word == "euros") return "\u20AC";
  return std::nullopt;
}

// Accepts 0 to 19. The checked at() throws for anything else, including a negative value, which
// the cast turns into a huge index.
std::string_view unit_word(int value) { return kUnitWords.at(static_cast<std::size_t>(value)); }

// Takes the count of tens, not the value: 4 gives "forty". Valid from 0 to 9.
std::string_view tens_word(int tens) { return kTensWords.at(static_cast<std::size_t>(tens)); }

// For a longer number only the last word changes, as in "twenty five" to "twenty fifth", so a
// caller converts that word alone. "trillion" has no entry.
std::optional<std::string_view> cardinal_word_to_ordinal(std::string_view word) {
  for (std::size_t i = 0; i < kOrdinalCardinals.size(); ++i) {
    if (kOrdinalCardinals[i] == word) return kOrdinalWords[i];
  }
  return std::nullopt;
}

std::optional<std::string_view> ordinal_word_to_cardinal(std::string_view word) {
  for (std::size_t i = 0; i < kOrdinalWords.size(); ++i) {
    if (kOrdinalWords[i] == word) return kOrdinalCardinals[i];
  }
  return std::nullopt;
}

std::string_view ordinal_suffix(NumberValue n) {
  // The magnitude keeps the remainders below non-negative for negative numbers too.
  Magnitude m = magnitude_of(n);
  auto last_two = static_cast<int>(m % 100);
  // The teens break the rule of the last digit: 112 gives "th", while 121 passes on to its last
  // digit and gives "st".
  if (last_two >= 10 && last_two <= 20) return "th";
  switch (last_two % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

// Reads one group from 0 to 999, without scale words. An empty group gives nothing, which is how a
// scale word without a count before it gets refused.
std::optional<NumberValue> parse_below_thousand(SpanWordsView words) {
  const std::size_t n = words.size();
  auto in_range = [](std::optional<NumberValue> value, NumberValue low, NumberValue high) {
    return value && *value >= low && *value <= high;
  };
  // "500 and five": a written hundred, then the rest.
  if (n >= 3 && words[0].size() == 3 && words[0][0] >= '1' && words[0][0] <= '9' && words[0][1] == '0' &&
      words[0][2] == '0' && words[1] == "and") {
    // The remainder must be 1 to 99, so "500 and five" is 505 and a second hundred cannot follow.
    std::optional<NumberValue> rest = parse_below_thousand(words.subspan(2));
    if (!in_range(rest, 1, 99)) return std::nullopt;
    return *read_integer_word(words[0]) + *rest;
  }
  if (contains_word(words, "hundred")) {
    // "hundred" must be the second word and occur once, so a lone "hundred" is no number.
    if (n < 2 || words[1] != "hundred" || count_word(words, "hundred") != 1) return std::nullopt;
    std::optional<NumberValue> head = parse_below_thousand(words.first(1));
    // The head is a single digit, as a word or written. "twelve hundred" is therefore refused
    // here; parse_year_words has its own reading for it.
    if (!in_range(head, 1, 9)) return std::nullopt;
    NumberValue hundreds = 100 * *head;
    if (n == 2) return hundreds;
    std::size_t rest_start = 2;
    // "and" is optional, but must be followed by something. "two hundred and thirty one" gives
    // 200, skips the "and", reads 31 and returns 231.
    if (words[2] == "and") {
      if (n == 3) return std::nullopt;
      rest_start = 3;
    }
    std::optional<NumberValue> rest = parse_below_thousand(words.subspan(rest_start));
    if (!in_range(rest, 0, 99)) return std::nullopt;
    return hundreds + *rest;
  }
  if (n == 1) {
    // Longer digit words are left to parse_cardinal_words, so that a group here stays below 1000.
    if (words[0].size() <= 3 && all_ascii_digits(words[0])) return read_integer_word(words[0]);
    return number_word_value(words[0]);
  }
  if (n == 2) {
    std::optional<NumberValue> tens = number_word_value(words[0]);
    std::optional<NumberValue> unit = number_word_value(words[1]);
    // Only a tens word from twenty up followed by one to nine forms a pair: "thirty one" is 31,
    // while "ten five", "twenty zero" and "five six" are refused.
    if (!in_range(tens, 20, 90) || !in_range(unit, 1, 9)) return std::nullopt;
    return *tens + *unit;
  }
  return std::nullopt;
}

// Each scale word closes the group before it. "two million three hundred thousand five" adds 2 x
// 1,000,000, then 300 x 1,000, then the remaining 5, and gives 2,300,005.
std::optional<NumberValue> parse_cardinal_words(SpanWordsView words, ArticleAsOne allow_a) {
  if (words.empty()) return std::nullopt;
  // A single digit word may have any length and grouping commas: "1,250" is 1250.
  if (words.size() == 1 && is_grouped_digit_word(words[0])) {
    std::string digits = words[0];
    std::erase(digits, ',');
    return read_integer_word(digits);
  }
  // Declared outside the block below because `words` may point into it for the rest of the
  // function.
  SpanWordList with_one;
  if (allow_a == ArticleAsOne::Yes && words.size() >= 2 && words[0] == "a" &&
      (words[1] == "hundred" || scale_word_value(words[1]))) {
    with_one.assign(words.begin(), words.end());
    with_one[0] = "one";
    words = with_one;
  }
  NumberValue total = 0;
  std::size_t group_start = 0;
  // Starts above the largest scale so that "trillion" can come first; afterwards it holds the
  // scale last seen.
  NumberValue limit = 1'000'000'000'000'000;
  bool scale_seen = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::optional<NumberValue> scale = scale_word_value(words[i]);
    if (!scale) continue;
    // Scales fall strictly: "thousand million" is no number.
    if (*scale >= limit) return std::nullopt;
    SpanWordsView group = words.subspan(group_start, i - group_start);
    std::optional<NumberValue> value = parse_below_thousand(group);
    // Takes single digit words that are too long for the group parser, such as "0500". The range
    // check below still refuses "1500 thousand".
    if (!value && group.size() == 1) value = read_integer_word(group[0]);
    if (!value || *value < 1 || *value > 999) return std::nullopt;
    std::optional<NumberValue> product = checked_multiply(*value, *scale);
    std::optional<NumberValue> sum = product ? checked_add(total, *product) : std::nullopt;
    if (!sum) return std::nullopt;
    total = *sum;
    limit = *scale;
    group_start = i + 1;
    scale_seen = true;
  }
  SpanWordsView rest = words.subspan(group_start);
  // An "and" is skipped only after a scale, as in "one thousand and five"; left dangling at the
  // end, it makes the whole text no number.
  if (scale_seen && !rest.empty() && rest[0] == "and") {
    if (rest.size() == 1) return std::nullopt;
    rest = rest.subspan(1);
  }
  // When the words end on a scale, the total is already complete and there is nothing left to
  // read.
  if (!scale_seen || !rest.empty()) {
    std::optional<NumberValue> value = parse_below_thousand(rest);
    if (!value) return std::nullopt;
    return checked_add(total, *value);
  }
  return total;
}

// Joins digits that were written with spaces between the groups: "12 500 000" becomes "12500000".
// A run is joined whole or not at all, so "2024 15" stays two words.
SpanWordList merge_digit_groups(SpanWordsView words) {
  SpanWordList merged;
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t end = i;
    while (end < words.size() && all_ascii_digits(words[end])) ++end;
    if (end - i >= 2) {
      SpanWordsView run = words.subspan(i, end - i);
      // A leading zero marks a code rather than a quantity, so "007 123" is not joined.
      bool leads = run[0].size() <= 3 && run[0][0] != '0';
      bool groups = std::all_of(run.begin() + 1, run.end(), [](const std::string& word) { return word.size() == 3; });
      if (leads && groups) {
        std::string joined;
        for (const std::string& word : run) joined += word;
        merged.push_back(std::move(joined));
      } else {
        merged.insert(merged.end(), run.begin(), run.end());
      }
      i = end;
    } else {
      merged.push_back(words[i]);
      ++i;
    }
  }
  return merged;
}

namespace {

// The decimal readings after the sign: a digit word, a scaled decimal, words with "point", or a
// cardinal.
std::optional<DecimalValue> parse_unsigned_decimal(SpanWordsView words, ArticleAsOne allow_a) {
  // The digit word may carry its own minus: "-1,234.5" becomes the mantissa -12345 with 1 fraction
  // digit.
  if (words.size() == 1 && is_decimal_digit_word(words[0])) {
    std::string text = words[0];
    std::erase(text, ',');
    int fraction_digits = 0;
    if (std::size_t point = text.find('.'); point != std::string::npos) {
      fraction_digits = static_cast<int>(text.size() - point - 1);
      // Limits the fraction so that ten to its length always fits later when
      // integer_part_magnitude divides by it.
      if (fraction_digits >= 37) return std::nullopt;
      text.erase(point, 1);
    }
    std::optional<NumberValue> mantissa = read_integer_word(text);
    if (!mantissa) return std::nullopt;
    return DecimalValue{*mantissa, fraction_digits};
  }
  const bool has_point = contains_word(words, "point");
  // Reading the last word relies on the caller passing at least one. A plain "five million" does
  // not enter this branch and is read as a cardinal.
  if (std::optional<NumberValue> scale = scale_word_value(words.back());
      scale && (has_point || (words.size() == 2 && is_plain_decimal_word(words[0], false)))) {
    std::optional<DecimalValue> inner = parse_decimal_words(words.first(words.size() - 1), allow_a);
    if (!inner) return std::nullopt;
    // The scale multiplies the mantissa and leaves the fraction length alone: "two point five
    // million" is 25 with 1, then 25,000,000 with 1, which is 2,500,000.0.
    std::optional<NumberValue> mantissa = checked_multiply(inner->mantissa, *scale);
    if (!mantissa) return std::nullopt;
    return DecimalValue{*mantissa, inner->fraction_digits};
  }
  if (has_point) {
    if (count_word(words, "point") != 1) return std::nullopt;
    auto point = static_cast<std::size_t>(std::find(words.begin(), words.end(), "point") - words.begin());
    if (point + 1 >= words.size()) return std::nullopt;
    // Stays 0 when nothing is said before the point, so "point five" is 0.5.
    NumberValue integer_part = 0;
    if (point > 0) {
      std::optional<NumberValue> value = parse_cardinal_words(words.first(point), allow_a);
      if (!value) return std::nullopt;
      integer_part = *value;
    }
    SpanWordsView fraction_words = words.subspan(point + 1);
    std::string fraction;
    if (std::all_of(fraction_words.begin(), fraction_words.end(),
                    [](const std::string& word) { return is_fraction_digit_word(word); })) {
      // Digits said one by one keep their zeros: "four point two zero" has the fraction "20" and
      // not "2".
      for (const std::string& word : fraction_words) fraction += digits_of_word(word);
    } else {
      // Otherwise the fraction must be one number of two digits: "three point fourteen" is 3.14.
      std::optional<NumberValue> value = read_cardinal_in(fraction_words, 10, 99);
      if (!value) return std::nullopt;
      fraction = integer_text(*value);
    }
    if (fraction.size() >= 37) return std::nullopt;
    // Joined as text, "3" and "14" give "314", read with 2 fraction digits. This works because the
    // integer part is never negative; the sign is applied later.
    std::optional<NumberValue> mantissa = read_integer_word(integer_text(integer_part) + fraction);
    if (!mantissa) return std::nullopt;
    return DecimalValue{*mantissa, static_cast<int>(fraction.size())};
  }
  std::optional<NumberValue> value = parse_cardinal_words(words, allow_a);
  if (!value) return std::nullopt;
  return DecimalValue{*value, 0};
}

}  // namespace

// Handles the spoken sign and leaves the rest to parse_unsigned_decimal: "minus two point five" is
// read as 25 with 1 and then negated. A sign word alone is no number.
std::optional<DecimalValue> parse_decimal_words(SpanWordsView words, ArticleAsOne allow_a) {
  // `rest` is a view into this list, so it must live until the function returns.
  SpanWordList merged = merge_digit_groups(words);
  if (merged.empty()) return std::nullopt;
  SpanWordsView rest = merged;
  bool negative = false;
  if (rest[0] == "negative" || rest[0] == "minus") {
    negative = true;
    rest = rest.subspan(1);
    if (rest.empty()) return std::nullopt;
  }
  std::optional<DecimalValue> value = parse_unsigned_decimal(rest, allow_a);
  if (!value || !negative) return value;
  std::optional<NumberValue> negated = checked_negate(value->mantissa);
  if (!negated) return std::nullopt;
  return DecimalValue{*negated, value->fraction_digits};
}

bool is_decimal_or_scale_word(std::string_view word) {
  // Tested first because a bare "million" has no count before it and would not parse as a number.
  if (scale_word_value(word)) return true;
  const std::string single[] = {std::string(word)};
  return parse_decimal_words(single, ArticleAsOne::No).has_value();
}

// Tries three readings in turn: the plain cardinal ("two thousand twenty five"), a century with
// "hundred" ("nineteen hundred"), and two halves ("twenty twenty five").
std::optional<NumberValue> parse_year_words(SpanWordsView words) {
  if (std::optional<NumberValue> year = read_cardinal_in(words, 1000, 2999)) return year;
  const std::size_t n = words.size();
  if (n >= 2 && words.back() == "hundred") {
    if (std::optional<NumberValue> century = read_cardinal_in(words.first(n - 1), 10, 29)) return *century * 100;
  }
  // Tries each split point: "twenty five ten" fails after the first word, then reads 25 and 10 as
  // 2510.
  for (std::size_t i = 1; i < n; ++i) {
    std::optional<NumberValue> head = read_cardinal_in(words.first(i), 10, 29);
    if (!head) continue;
    // After "oh" any tail up to 99 is taken, so "nineteen oh five" is 1905. Without it the tail
    // must be at least 10, which keeps "twenty five" from becoming the year 2005.
    std::optional<NumberValue> tail = words[i] == "o" || words[i] == "oh"
                                          ? read_cardinal_in(words.subspan(i + 1), 0, 99)
                                          : read_cardinal_in(words.subspan(i), 10, 99);
    if (tail) return *head * 100 + *tail;
  }
  return std::nullopt;
}

std::optional<NumberValue> parse_ordinal_words(SpanWordsView words) {
  if (words.empty()) return std::nullopt;
  if (words.size() == 1) {
    std::string_view word = words[0];
    std::size_t digits = 0;
    while (digits < word.size() && is_ascii_digit(word[digits])) ++digits;
    std::string_view suffix = word.substr(digits);
    if (digits > 0 && (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th")) {
      std::optional<NumberValue> n = read_integer_word(word.substr(0, digits));
      // The suffix must suit the number: "21st" is read, "21th" is not.
      if (!n || ordinal_suffix(*n) != suffix) return std::nullopt;
      return n;
    }
  }
  std::optional<std::string_view> cardinal = ordinal_word_to_cardinal(words.back());
  if (!cardinal) return std::nullopt;
  // Only the last word is turned into its cardinal: "twenty first" is read as "twenty one", 21. A
  // bare "hundredth" gives nothing, as "hundred" needs a count before it.
  SpanWordList as_cardinal(words.begin(), words.end());
  as_cardinal.back() = std::string(*cardinal);
  return parse_cardinal_words(as_cardinal, ArticleAsOne::No);
}

// Gives both ends as text, or nothing when the words are to stay as spoken. A single "to" must
// have words on both sides.
std::optional<RangeTexts> parse_range_words(SpanWordsView words, SingleDigits force) {
  if (count_word(words, "to") != 1) return std::nullopt;
  auto to = static_cast<std::size_t>(std::find(words.begin(), words.end(), "to") - words.begin());
  if (to == 0 || to + 1 == words.size()) return std::nullopt;
  for (const std::string& word : words) {
    // Negative ends and the article "a" are refused in any position.
    if (word == "a" || word == "minus" || word == "negative" || word.starts_with('-')) return std::nullopt;
  }
  SpanWordsView low_words = words.first(to);
  SpanWordsView high_words = words.subspan(to + 1);
  std::optional<DecimalValue> low = parse_decimal_words(low_words, ArticleAsOne::No);
  std::optional<DecimalValue> high = parse_decimal_words(high_words, ArticleAsOne::No);
  if (!low || !high) return std::nullopt;
  auto has_scale = [](SpanWordsView side) {
    return std::any_of(side.begin(), side.end(),
                       [](const std::string& word) { return scale_word_value(word).has_value(); });
  };
  // "five hundred to two thousand" is no range of one kind.
  if (contains_word(low_words, "hundred") && !has_scale(low_words) && has_scale(high_words)) return std::nullopt;
  auto low_scales = std::count_if(low_words.begin(), low_words.end(), is_scale_or_hundred);
  auto high_scales = std::count_if(high_words.begin(), high_words.end(), is_scale_or_hundred);
  if (low_scales == 0 && high_scales > 0) {
    // "five to ten thousand": the scale of the high end applies to the low end too.
    std::optional<NumberValue> scale = scale_word_value(high_words.back());
    // The shared scale must be the last word and the only one on its side, so "five to two
    // hundred" and "five to two hundred thousand" give nothing.
    if (!scale || high_scales != 1) return std::nullopt;
    std::optional<DecimalValue> high_head =
        parse_decimal_words(high_words.first(high_words.size() - 1), ArticleAsOne::No);
    if (!high_head) return std::nullopt;
    if (low->mantissa <= 0 || high_head->mantissa <= 0) return std::nullopt;
    if (integer_part_magnitude(*low) >= 1000 || integer_part_magnitude(*high_head) >= 1000) return std::nullopt;
    // The low end may not exceed the high end's count: "ten to five thousand" is refused.
    if (!decimal_not_greater(*low, *high_head)) return std::nullopt;
    // With "thousand" both ends are written out: "five to ten thousand" gives "5,000" and
    // "10,000". Larger scales continue below and keep the word on the high end only, "5" and "10
    // million".
    if (*scale == 1000) {
      std::optional<NumberValue> low_scaled = checked_multiply(low->mantissa, 1000);
      if (!low_scaled) return std::nullopt;
      return RangeTexts{format_decimal_trimmed(*low_scaled, low->fraction_digits),
                        format_decimal_trimmed(high->mantissa, high->fraction_digits)};
    }
  } else if (low_scales > 0 && high_scales == 0) {
    // A scale on the low end alone, as in "five thousand to six", is not taken as a range.
    return std::nullopt;
  } else if (force == SingleDigits::KeepInWords && !contains_word(words, "point") &&
             std::none_of(words.begin(), words.end(),
                          [](const std::string& word) { return is_plain_decimal_word(word, true); }) &&
             is_single_digit_value(low->mantissa, low->fraction_digits) &&
             is_single_digit_value(high->mantissa, high->fraction_digits)) {
    // The words stay only when both ends are below ten, as in "two to five"; "five to twelve" goes
    // on and gives "5" and "12".
    return std::nullopt;
  }
  // Forced, because the choice to keep words was made above for the range as a whole; otherwise
  // the "five" of "five to twelve" would fail here.
  std::optional<std::string> low_text = format_number_words(low_words, SingleDigits::Force, ArticleAsOne::No);
  std::optional<std::string> high_text = format_number_words(high_words, SingleDigits::Force, ArticleAsOne::No);
  if (!low_text || !high_text) return std::nullopt;
  return RangeTexts{std::move(*low_text), std::move(*high_text)};
}

std::optional<std::string> format_number_words(SpanWordsView words, SingleDigits force, ArticleAsOne allow_a) {
  std::optional<DecimalValue> value = parse_decimal_words(words, allow_a);
  if (!value) return std::nullopt;
  // "five" and "zero" stay in words; "twelve" becomes "12".
  if (force == SingleDigits::KeepInWords && !contains_word(words, "point") &&
      std::none_of(words.begin(), words.end(),
                   [](const std::string& word) { return word.find('.') != std::string::npos; }) &&
      is_single_digit_value(value->mantissa, value->fraction_digits)) {
    return std::nullopt;
  }
  const std::string& last = words.back();
  // These scales stay as words after a formatted count: "two point five million" gives "2.5
  // million".
  if (last == "million" || last == "billion" || last == "trillion") {
    SpanWordList one = {"one"};
    SpanWordsView before = words.first(words.size() - 1);
    if (allow_a == ArticleAsOne::Yes && words.size() == 2 && words[0] == "a") before = one;
    // If the words before the scale are no number by themselves, the full value is written below:
    // "minus a million" gives "-1,000,000" when the article is allowed.
    if (std::optional<DecimalValue> head = parse_decimal_words(before, allow_a)) {
      return format_decimal(head->mantissa, head->fraction_digits) + " " + last;
    }
  }
  // Scaling leaves fraction zeros nobody said: "two point five thousand" is 2,500.0 and is trimmed
  // to "2,500". The line after this one does not trim, so a spoken "four point two zero" stays
  // "4.20".
  if (scale_word_value(last)) return format_decimal_trimmed(value->mantissa, value->fraction_digits);
  return format_decimal(value->mantissa, value->fraction_digits);
}

std::string format_decimal(NumberValue mantissa, int fraction_digits) {
  // The magnitude is unsigned so that -2^127 is written too.
  std::string digits = magnitude_text(magnitude_of(mantissa));
  std::string fraction;
  if (fraction_digits > 0) {
    auto width = static_cast<std::size_t>(fraction_digits);
    // Pads so that at least one digit remains before the point: mantissa 5 with 2 fraction digits
    // becomes "005" and then "0.05".
    if (digits.size() < width + 1) digits.insert(0, width + 1 - digits.size(), '0');
    fraction = "." + digits.substr(digits.size() - width);
    digits.erase(digits.size() - width);
  }
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits still to come are a multiple of three: "1234567" becomes
    // "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return (mantissa < 0 ? "-" : "") + grouped + fraction;
}

std::string format_decimal_trimmed(NumberValue mantissa, int fraction_digits) {
  std::string text = format_decimal(mantissa, fraction_digits);
  // Without a point the zeros belong to the integer, and trimming would turn "1,000" into "1,".
  if (text.find('.') == std::string::npos) return text;
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// Sign and fraction are ignored, so -9.5 counts as a single digit too; callers that treat decimals
// differently check for a point themselves.
bool is_single_digit_value(NumberValue mantissa, int fraction_digits) {
  return integer_part_magnitude(DecimalValue{mantissa, fraction_digits}) < 10;
}

}  // namespace murmlet
