/*
 * Lists the ways in which a written text may be said. verbalize_written_numbers tries fixed
 * patterns in a set order, and the first that fits, with its extra checks, picks a reader. The
 * readers turn the captured pieces into lists of alternatives, and combine_alternatives joins one
 * of each into whole readings. verbalize_number_token supplies the readings of plain numbers to
 * most of them. Readings keep the order in which they are built, with repeats dropped, and a text
 * that fits no pattern is its own reading. The compiled patterns are the one shared state, built
 * on first use and then just read.
 */
#include "written_form/verbalize.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "base/fatal.h"
#include "base/text_utf8.h"
#include "written_form/patterns.h"
#include "written_form/spoken_forms.h"

namespace murmlet {
namespace {

using Magnitude = unsigned __int128;
// Each step of a combination stops here, so that a long amount cannot multiply without bound.
constexpr std::size_t kMaxCombinations = 512;

struct Scale {
  std::string_view word;
  Magnitude value;
};
// The order matters, as magnitude_words takes the first scale that fits. With "thousand" in front,
// a million would be said as "one thousand thousand".
constexpr std::array<Scale, 4> kScalesDescending = {{
    {"trillion", 1'000'000'000'000},
    {"billion", 1'000'000'000},
    {"million", 1'000'000},
    {"thousand", 1'000},
}};

// ---- fixed patterns ------------------------------------------------------------------------

#define MURMLET_NUMBER R"(-?(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?)"

// ASCII classes: \d and \w see only ASCII digits and letters, which is what the readers read.
pcre2_code* ascii_pattern(const char* pattern) { return compile_fixed_pattern(pattern, PatternClasses::Ascii); }

// The readers address capture groups by number, so a group added to or removed from a pattern must
// be matched by a change in its reader. Except for the first two, which rewrite spoken words, the
// patterns must cover the text from start to end.
struct ReadingPatterns {
  pcre2_code* a_hundred = ascii_pattern(R"(^one (hundred\b|thousand\b|million\b|billion\b|trillion\b))");
  pcre2_code* hundred_and = ascii_pattern(R"(hundred (\w))");
  pcre2_code* money = ascii_pattern(R"(^([$€])()" MURMLET_NUMBER R"()(?: (million|billion|trillion))?$)");
  pcre2_code* percent = ascii_pattern(R"(^()" MURMLET_NUMBER R"()(?: (million|billion|trillion))?%$)");
  pcre2_code* magnitude = ascii_pattern(R"(^()" MURMLET_NUMBER R"()([KMx])$)");
  pcre2_code* month_day = ascii_pattern(
      R"(^(January|February|March|April|May|June|July|August|September|October|November|December) (\d{1,2})(?:, (\d{4}))?$)");
  pcre2_code* day_of_month = ascii_pattern(R"(^(the )?(\d{1,2})(?:st|nd|rd|th) of (\w+)(?:, (\d{4}))?$)");
  pcre2_code* clock = ascii_pattern(R"(^(at )?(\d{1,2})(?::(\d{2}))?(?: (AM|PM))?$)");
  pcre2_code* version = ascii_pattern(R"(^([Vv]|version |Python |\.NET )(\d+(?:\.\d+)*)$)");
  pcre2_code* ordinal = ascii_pattern(R"(^(\d+)(st|nd|rd|th)$)");
  // The sign and the percent groups hold their "?" inside, so they take part in each match and are
  // at worst empty. range_readings relies on this when it reads them without a check; the scale
  // group can be absent.
  pcre2_code* range_side = ascii_pattern(R"(^([$€]?)()" MURMLET_NUMBER R"()(?: (million|billion|trillion))?(%?)$)");
  // The scale is tried before the free word: in "5 million" it lands in group 2, while "20
  // milliseconds" fills group 3.
  pcre2_code* number_word =
      ascii_pattern(R"(^()" MURMLET_NUMBER R"()(?: (million|billion|trillion))?(?: ([A-Za-z]+))?$)");
};

// C++ runs the initialiser of a local static once, even when several threads make the first call
// together.
const ReadingPatterns& reading_patterns() {
  // Never freed: shared read-only by every thread for the life of the process.
  static const ReadingPatterns* patterns = new ReadingPatterns();
  return *patterns;
}

// The capture groups of a match (index 0 is the whole match); a group that took no part is
// nothing. Nothing at all when the pattern does not match.
using Groups = std::vector<std::optional<std::string>>;

// Each call has its own match data, so threads can match with the same pattern at once. The
// captured texts are copied and do not depend on `subject` afterwards.
std::optional<Groups> match_groups(const pcre2_code* pattern, std::string_view subject) {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(pattern, nullptr);
  if (data == nullptr) return std::nullopt;
  int count = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
  // A negative count stands for no match as well as for a matching error; both answer nothing.
  if (count < 0) {
    pcre2_match_data_free(data);
    return std::nullopt;
  }
  // The group count comes from the pattern, not from the match, so the result has an entry for
  // each group and callers can index it without checking its size.
  std::uint32_t group_count = 0;
  pcre2_pattern_info(pattern, PCRE2_INFO_CAPTURECOUNT, &group_count);
  PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
  Groups groups;
  for (std::uint32_t i = 0; i <= group_count; ++i) {
    // pcre2_match returns one more than the highest group that took part, so later groups lie
    // beyond `count`. A skipped group before that has an unset offset. For "5 PM" the clock
    // pattern leaves groups 1 and 3 as nothing, one found by its offset and so treated like the
    // other.
    if (static_cast<int>(i) >= count || offsets[2 * i] == PCRE2_UNSET) {
      groups.emplace_back();
    } else {
      groups.emplace_back(std::string(subject.substr(offsets[2 * i], offsets[2 * i + 1] - offsets[2 * i])));
    }
  }
  pcre2_match_data_free(data);
  return groups;
}

// ---- words ---------------------------------------------------------------------------------

std::string magnitude_words(Magnitude n) {
  // "zero" is said just for the number 0 itself. The larger ranges test their remainder before
  // adding it, so that 100 is "one hundred" with nothing after it.
  if (n < 20) return std::string(unit_word(static_cast<int>(n)));
  if (n < 100) {
    std::string words(tens_word(static_cast<int>(n / 10)));
    if (n % 10 != 0) words += " " + std::string(unit_word(static_cast<int>(n % 10)));
    return words;
  }
  if (n < 1000) {
    std::string words = std::string(unit_word(static_cast<int>(n / 100))) + " hundred";
    if (n % 100 != 0) words += " " + magnitude_words(n % 100);
    return words;
  }
  // A thousand trillion and more are said in trillions.
  for (const Scale& scale : kScalesDescending) {
    if (scale.value > n) continue;
    // Both the count of the scale and the remainder are said by recursion: 21,005 is 21 thousands
    // and 5, giving "twenty one thousand five".
    std::string words = magnitude_words(n / scale.value) + " " + std::string(scale.word);
    if (n % scale.value != 0) words += " " + magnitude_words(n % scale.value);
    return words;
  }
  // Not reached, since n is at least 1,000 here and the last scale then fits.
  return {};
}

// The digits said one by one: "05" is *zero five*.
std::string digit_by_digit(std::string_view digits) {
  std::string words;
  for (char c : digits) {
    if (!words.empty()) words += ' ';
    // Needs ASCII digits, as the character is turned straight into a number. The fraction check
    // and the version pattern ensure this for the callers.
    words += unit_word(c - '0');
  }
  return words;
}

ReadingList single(std::string text) { return {std::move(text)}; }

// An absent part must be a list with one empty text and not an empty list, which would leave
// combine_alternatives with no readings at all.
ReadingList scale_or_empty(const std::optional<std::string>& scale) { return single(scale.value_or("")); }

// Singular and plural are both offered whatever the amount. The patterns let through just the two
// signs, so what is not "€" is "$".
ReadingList currency_words(std::string_view sign) {
  if (sign == "€") return {"euro", "euros"};
  return {"dollar", "dollars"};
}

void append(ReadingList& to, const ReadingList& more) { to.insert(to.end(), more.begin(), more.end()); }

// A number of the written patterns (commas and a sign allowed) as a decimal value.
std::optional<DecimalValue> read_written_decimal(std::string_view number) {
  // "1,250.50" loses its comma, has 7 - 4 - 1 = 2 digits after the point, and becomes the mantissa
  // 125050 with 2 fraction digits.
  std::string plain = replace_all(std::string(number), ",", "");
  std::size_t point = plain.find('.');
  int fraction_digits = 0;
  if (point != std::string::npos) {
    fraction_digits = static_cast<int>(plain.size() - point - 1);
    plain.erase(point, 1);
  }
  std::optional<NumberValue> mantissa = read_integer_word(plain);
  if (!mantissa) return std::nullopt;
  return DecimalValue{*mantissa, fraction_digits};
}

// Between 1,000 and 999,999, the numbers that a range may say in thousands.
bool in_thousands_range(const DecimalValue& value) {
  // With more than 36 digits after the point a 128-bit mantissa is below 1,000.
  if (value.mantissa < 0 || value.fraction_digits > 36) return false;
  // With at most 36 steps the divisor stays at 10^36 or less, which fits in 128 bits.
  Magnitude divisor = 1;
  for (int i = 0; i < value.fraction_digits; ++i) divisor *= 10;
  Magnitude whole = static_cast<Magnitude>(value.mantissa) / divisor;
  bool has_fraction = static_cast<Magnitude>(value.mantissa) % divisor != 0;
  // A fraction on top of 999,999 is already over the upper limit, so that value is accepted just
  // when it is whole.
  return whole >= 1000 && (whole < 999'999 || (whole == 999'999 && !has_fraction));
}

// Each letter is said by itself: "AT&T" is "A T and T".
ReadingList ampersand_reading(std::string_view text) {
  std::string reading;
  for (char c : text) {
    if (!reading.empty()) reading += ' ';
    if (c == '&') {
      reading += "and";
    } else {
      reading += c;
    }
  }
  return {reading};
}

ReadingList money_readings(const Groups& g) {
  const std::string& sign = *g[1];
  const std::string& amount = *g[2];
  // The currency follows the scale in speech though its sign stands in front: "$5 million" is
  // "five million dollars".
  ReadingList readings =
      combine_alternatives({verbalize_number_token(amount), scale_or_empty(g[3]), currency_words(sign)});
  std::size_t point = amount.find('.');
  // Cents are a further way to say an amount with one or two digits after the point and no scale.
  if (!g[3] && point != std::string::npos && amount.size() - point - 1 <= 2) {
    // A single digit means tens of cents: "$5.5" is filled up to "50" and also read as "five
    // dollars and fifty cents".
    std::string cents_digits = amount.substr(point + 1);
    while (cents_digits.size() < 2) cents_digits += '0';
    // Going through a number drops the leading zero, so that "05" is said as "five" and not read
    // as a text of two digits.
    std::string cents = integer_text(*read_integer_word(cents_digits));
    append(readings, combine_alternatives({verbalize_number_token(amount.substr(0, point)),
                                           currency_words(sign),
                                           {"and", ""},
                                           verbalize_number_token(cents),
                                           {"cent", "cents"}}));
  }
  return dedup_keep_first(readings);
}

ReadingList month_day_readings(const Groups& g) {
  NumberValue day = *read_integer_word(*g[2]);
  // The day is offered as "fifth", "five" and "5". The year is read as a plain number, whose
  // readings include the pair form: 2020 is also "twenty twenty".
  return combine_alternatives({single(*g[1]),
                               {ordinal_words(day), number_to_words(day), *g[2]},
                               g[3] ? verbalize_number_token(*g[3]) : single("")});
}

ReadingList clock_readings(const Groups& g) {
  ReadingList minutes = single("");
  if (g[3]) {
    NumberValue m = *read_integer_word(*g[3]);
    std::string words = number_to_words(m);
    minutes = {words};
    // For 5:05 the minutes are "five", "oh five", "o five" and finally "5"; from ten on there is
    // no spoken zero.
    if (m < 10) {
      minutes.push_back("oh " + words);
      minutes.push_back("o " + words);
    }
    minutes.push_back(integer_text(m));
  }
  // The first group holds "at " with its space, so the word is written anew; combine_alternatives
  // adds the spaces itself.
  return combine_alternatives(
      {single(g[1] ? "at" : ""), verbalize_number_token(*g[2]), minutes, single(g[4].value_or(""))});
}

ReadingList version_readings(std::string_view text, const Groups& g) {
  std::string prefix = *g[1];
  while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
  const std::string& version = *g[2];
  std::vector<std::string> components;
  for (std::size_t start = 0;;) {
    std::size_t dot = version.find('.', start);
    components.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::vector<std::string> words;
  for (const std::string& component : components) {
    std::optional<NumberValue> value = read_integer_word(component);
    // A component too long for the integer reader gives up the whole reading, and the text stands
    // for itself.
    if (!value) return single(std::string(text));
    words.push_back(number_to_words(*value));
  }
  auto joined = [&](std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "" : std::string(separator)) + words[i];
    return out;
  };
  ReadingList readings = {joined(" point ")};
  // Each component may be said in words, digit by digit or as written, independently of the
  // others: "3.12" gives "three point twelve", "three point one two", "three point 12" and so on.
  // The choices triple with each component, up to the limit in combine_alternatives.
  std::vector<ReadingList> each_way;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) each_way.push_back({"point"});
    each_way.push_back({words[i], digit_by_digit(components[i]), components[i]});
  }
  append(readings, combine_alternatives(each_way));
  // These two names may drop the "point", as in "Python three twelve"; convert_version accepts the
  // same short form.
  if (prefix == ".NET" || prefix == "Python") readings.push_back(joined(" "));
  readings.push_back(version);
  return combine_alternatives({single(prefix), dedup_keep_first(readings)});
}

// Leaves out the currency sign and the percent sign, which range_readings then says once for the
// whole range.
std::string number_with_scale(const Groups& side) { return *side[2] + (side[3] ? " " + *side[3] : std::string()); }

std::optional<ReadingList> range_readings(std::string_view text) {
  // The cut is at the first " to ". A second one would be left in the right side, which then fails
  // its pattern.
  std::size_t at = text.find(" to ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view left_text = text.substr(0, at);
  std::string_view right_text = text.substr(at + 4);
  const ReadingPatterns& patterns = reading_patterns();
  std::optional<Groups> left = match_groups(patterns.range_side, left_text);
  std::optional<Groups> right = match_groups(patterns.range_side, right_text);
  // Both sides must carry the same sign or none: "$5 to €6" and "$5 to 6" are not read as ranges.
  if (!left || !right || *(*left)[1] != *(*right)[1]) return std::nullopt;
  const std::string& sign = *(*left)[1];
  bool left_scale = (*left)[3].has_value();
  bool right_scale = (*right)[3].has_value();
  bool left_percent = !(*left)[4]->empty();
  bool right_percent = !(*right)[4]->empty();

  ReadingList readings;
  // Says each side in full, as in "five dollars to ten dollars". This is left out for "$5 to $10
  // million", where the left side would be said as five dollars though the scale may belong to
  // both.
  if (!(!sign.empty() && !left_scale && right_scale)) {
    readings =
        combine_alternatives({verbalize_written_numbers(left_text), {"to"}, verbalize_written_numbers(right_text)});
  }
  ReadingList units = !sign.empty() ? currency_words(sign) : right_percent ? ReadingList{"percent"} : single("");
  // Says the unit once at the end: "5 to 10%" is "five to ten percent". A left side with its own
  // "%" has just the full reading above.
  if (!left_percent && (!right_percent || sign.empty())) {
    append(readings, combine_alternatives({verbalize_written_numbers(number_with_scale(*left)),
                                           {"to"},
                                           verbalize_written_numbers(number_with_scale(*right)),
                                           units}));
    std::optional<DecimalValue> low = read_written_decimal(*(*left)[2]);
    std::optional<DecimalValue> high = read_written_decimal(*(*right)[2]);
    // Both ends must lie in the range, as one "thousand" is said for the two. The limit of 33
    // leaves room for the three fraction digits added next.
    if (!left_scale && !right_scale && low && high && in_thousands_range(*low) && in_thousands_range(*high) &&
        low->fraction_digits <= 33 && high->fraction_digits <= 33) {
      // Three more fraction digits divide by 1,000. "$1,500 to $2,000" becomes 1.5 and 2, said as
      // "one point five to two thousand dollars".
      std::string low_thousands = format_decimal_trimmed(low->mantissa, low->fraction_digits + 3);
      std::string high_thousands = format_decimal_trimmed(high->mantissa, high->fraction_digits + 3);
      append(readings, combine_alternatives({verbalize_number_token(low_thousands),
                                             {"to"},
                                             verbalize_number_token(high_thousands),
                                             {"thousand"},
                                             units}));
    }
  }
  return dedup_keep_first(readings);
}

}  // namespace

std::string number_to_words(NumberValue n) {
  // The magnitude is taken unsigned, so that -2^127, which has no positive counterpart, is said too.
  if (n < 0) return "minus " + magnitude_words(Magnitude(0) - static_cast<Magnitude>(n));
  return magnitude_words(static_cast<Magnitude>(n));
}

// Just the last word changes: "twenty one" becomes "twenty first". A word without an ordinal of
// its own in the table lookup gets "th".
std::string ordinal_words(NumberValue n) {
  std::string words = number_to_words(n);
  std::size_t space = words.rfind(' ');
  std::string front = space == std::string::npos ? std::string() : words.substr(0, space + 1);
  std::string last = space == std::string::npos ? words : words.substr(space + 1);
  std::optional<std::string_view> ordinal = cardinal_word_to_ordinal(last);
  return front + (ordinal ? std::string(*ordinal) : last + "th");
}

// Replaces "one" at the very start alone: "one hundred five" becomes "a hundred five", while
// "twenty one hundred" has no such variant.
std::string a_hundred_variant(std::string_view text) {
  return substitute_pattern(reading_patterns().a_hundred, std::string(text), "a $1", false);
}

ReadingList dedup_keep_first(const ReadingList& list) {
  ReadingList out;
  // The views point into `list`, which stays unchanged during the loop. Views into `out` would
  // break, because its strings move when it grows.
  std::unordered_set<std::string_view> seen;
  for (const std::string& item : list) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

// Takes one text from each list, in order, with the later lists varying fastest. An empty list
// leaves nothing to pair with, so a number that could not be read makes the whole result empty.
ReadingList combine_alternatives(const std::vector<ReadingList>& lists) {
  // Starts with one empty text, because with no head at all nothing could be built.
  ReadingList accumulated = {""};
  for (const ReadingList& list : lists) {
    ReadingList next;
    for (const std::string& head : accumulated) {
      for (const std::string& tail : list) {
        // At the limit the remaining pairs are dropped, so alternatives placed early in their
        // lists are the ones that survive.
        if (next.size() == kMaxCombinations) break;
        // An empty side adds no space: "five", "" and "dollars" give "five dollars".
        if (head.empty()) {
          next.push_back(tail);
        } else if (tail.empty()) {
          next.push_back(head);
        } else {
          next.push_back(head + " " + tail);
        }
      }
      if (next.size() == kMaxCombinations) break;
    }
    accumulated = std::move(next);
  }
  return dedup_keep_first(accumulated);
}

ReadingList verbalize_number_token(std::string_view token) {
  std::string plain = replace_all(std::string(token), ",", "");
  bool negative = plain.starts_with('-');
  std::string_view body = plain;
  while (body.starts_with('-')) body.remove_prefix(1);

  std::size_t point = body.find('.');
  std::string_view whole_part = body.substr(0, point);
  // A digit before the point is required, so ".5" has no readings.
  if (whole_part.empty() || whole_part.starts_with('-')) return {};
  std::optional<NumberValue> whole = read_integer_word(whole_part);
  if (!whole || *whole < 0) return {};
  std::optional<std::string_view> fraction;
  if (point != std::string_view::npos) {
    fraction = body.substr(point + 1);
    if (!all_ascii_digits(*fraction)) return {};
  }

  const NumberValue I = *whole;
  ReadingList readings;
  if (!fraction) {
    readings.push_back(number_to_words(I));
    // 1,500 becomes the token "1.5", read as "one point five thousand". Round thousands are left
    // out, as 2,000 would just repeat "two thousand". The token passed on has a point and takes
    // the other branch, so the recursion ends there.
    if (I >= 1000 && I <= 999'999 && I % 1000 != 0) {
      for (const std::string& reading : verbalize_number_token(format_decimal_trimmed(I, 3))) {
        readings.push_back(reading + " thousand");
      }
    }
    // Numbers from 1000 to 2999 are also said in pairs, as years are: 1999 is "nineteen ninety
    // nine", 1905 is "nineteen oh five", and 1900 is "nineteen hundred".
    if (I >= 1000 && I < 3000) {
      NumberValue high = I / 100;
      NumberValue low = I % 100;
      if (low != 0) {
        readings.push_back(number_to_words(high) + " " + (low < 10 ? "oh " : "") + number_to_words(low));
        if (low < 10) readings.push_back(number_to_words(high) + " o " + number_to_words(low));
      } else {
        readings.push_back(number_to_words(high) + " hundred");
      }
    }
  } else {
    std::string digits = digit_by_digit(*fraction);
    readings.push_back(number_to_words(I) + " point " + digits);
    if (I == 0) readings.push_back("point " + digits);
    // Two digits may also be said as one number: 3.14 is "three point fourteen". A leading zero
    // rules this out, since 3.05 would become "three point five", which is another number.
    if (fraction->size() == 2 && !fraction->starts_with('0')) {
      std::string pair = number_to_words(*read_integer_word(*fraction));
      readings.push_back(number_to_words(I) + " point " + pair);
      if (I == 0) readings.push_back("point " + pair);
    }
    if (digits.find("zero") != std::string::npos) {
      // The loops append to `readings`, so they walk over a copy. The replacement covers the whole
      // part as well: 0.05 is also "oh point oh five".
      ReadingList said = readings;
      for (const std::string& reading : said) readings.push_back(replace_all(reading, "zero", "oh"));
      for (const std::string& reading : said) readings.push_back(replace_all(reading, "zero", "o"));
    }
  }
  // The count is fixed first so that the loop does not run over its own additions. The second pass
  // counts again and covers the "a hundred" variants too: 105 gets "one hundred and five" and "a
  // hundred and five".
  std::size_t count = readings.size();
  for (std::size_t i = 0; i < count; ++i) readings.push_back(a_hundred_variant(readings[i]));
  count = readings.size();
  for (std::size_t i = 0; i < count; ++i) {
    readings.push_back(substitute_pattern(reading_patterns().hundred_and, readings[i], "hundred and $1", true));
  }
  // The sign is added last, because the "a hundred" pattern looks for "one" at the start of the
  // text and would miss it after "minus".
  if (negative) {
    ReadingList signed_readings;
    for (const std::string& reading : readings) {
      signed_readings.push_back("minus " + reading);
      signed_readings.push_back("negative " + reading);
    }
    readings = std::move(signed_readings);
  }
  // The digits themselves come last, with the sign but without commas.
  readings.push_back(plain);
  return dedup_keep_first(readings);
}

// The order of the tests decides how a text is read, and a pattern whose extra check fails lets
// the text go on to the later ones.
ReadingList verbalize_written_numbers(std::string_view text) {
  if (text.empty()) return {};
  if (std::find(kAmpersandAbbreviations.begin(), kAmpersandAbbreviations.end(), text) !=
      kAmpersandAbbreviations.end()) {
    return ampersand_reading(text);
  }
  const ReadingPatterns& patterns = reading_patterns();
  if (std::optional<Groups> g = match_groups(patterns.money, text)) return money_readings(*g);
  if (std::optional<Groups> g = match_groups(patterns.percent, text)) {
    return combine_alternatives({verbalize_number_token(*(*g)[1]), scale_or_empty((*g)[2]), {"percent"}});
  }
  if (std::optional<Groups> g = match_groups(patterns.magnitude, text)) {
    // The letter is kept as written: "5K" is "five K".
    return combine_alternatives({verbalize_number_token(*(*g)[1]), single(*(*g)[2])});
  }
  if (std::optional<Groups> g = match_groups(patterns.month_day, text)) return month_day_readings(*g);
  // The pattern takes any word after "of", so the month is checked here; "the 2nd of them" goes on
  // and ends as its own reading.
  if (std::optional<Groups> g = match_groups(patterns.day_of_month, text); g && month_index(*(*g)[3])) {
    NumberValue day = *read_integer_word(*(*g)[2]);
    return combine_alternatives({single((*g)[1] ? "the" : ""),
                                 {ordinal_words(day)},
                                 {"of"},
                                 single(*(*g)[3]),
                                 (*g)[4] ? verbalize_number_token(*(*g)[4]) : single("")});
  }
  // A bare hour ("5") is a number, read by the rules below.
  if (std::optional<Groups> g = match_groups(patterns.clock, text); g && ((*g)[3] || (*g)[4])) {
    return clock_readings(*g);
  }
  if (std::optional<Groups> g = match_groups(patterns.version, text)) return version_readings(text, *g);
  if (std::optional<Groups> g = match_groups(patterns.ordinal, text)) {
    std::optional<NumberValue> n = read_integer_word(*(*g)[1]);
    // The suffix must suit the number: "21st" is read as "twenty first", while "21th" falls
    // through and stays as it is.
    if (n && ordinal_suffix(*n) == *(*g)[2]) return dedup_keep_first({ordinal_words(*n), std::string(text)});
  }
  if (std::optional<ReadingList> readings = range_readings(text)) return *readings;
  // Takes a plain number with an optional scale and one word after it: "20 milliseconds" is
  // "twenty milliseconds".
  if (std::optional<Groups> g = match_groups(patterns.number_word, text)) {
    return combine_alternatives(
        {verbalize_number_token(*(*g)[1]), scale_or_empty((*g)[2]), single((*g)[3].value_or(""))});
  }
  return single(std::string(text));
}

}  // namespace murmlet
