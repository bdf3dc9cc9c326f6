/*
 * Turns the words of one span into digits and symbols, as its class asks. convert_spoken_numbers
 * turns away an empty span and hands the rest to one class grammar. The grammar strips its marker
 * words (a currency, "percent", a unit, a month), gives what remains to the shared number readers
 * and puts the symbols around the result. A part that cannot be read makes the grammar answer
 * nothing, so no half-converted text comes out. Nothing is kept between calls; the text around the
 * span matters just to cardinals, times and measures.
 */
#include "written_form/spoken_forms.h"

#include <algorithm>

#include "base/text_utf8.h"

namespace murmlet {
namespace {

// The two policies for single digits: kKeep leaves "five seconds" in words, kForce writes "5%".
constexpr auto kKeep = SingleDigits::KeepInWords;
constexpr auto kForce = SingleDigits::Force;

// Gives words.size() when the word is absent, so callers first make sure that it is there.
std::size_t position_of(SpanWordsView words, std::string_view word) {
  return static_cast<std::size_t>(std::find(words.begin(), words.end(), word) - words.begin());
}

// The view must hold at least one word, or size() - 1 would wrap around. The result may be empty,
// as for "percent" alone.
SpanWordsView without_last(SpanWordsView words) { return words.first(words.size() - 1); }

// The answer is a copy, because the list of words is local and ends with the call.
std::optional<std::string> last_span_word(std::string_view text) {
  SpanWordList words = span_words(text);
  if (words.empty()) return std::nullopt;
  return words.back();
}

std::optional<std::string> first_span_word(std::string_view text) {
  SpanWordList words = span_words(text);
  if (words.empty()) return std::nullopt;
  return words.front();
}

// The prefixes go on both ends of the range and `end` just after the high one: "five to ten"
// becomes "$5 to $10" with two prefixes, or "5 to 10%" with "%" as the end.
std::optional<std::string> range_text(SpanWordsView words, SingleDigits force, std::string_view low_prefix,
                                      std::string_view high_prefix, std::string_view end) {
  std::optional<RangeTexts> range = parse_range_words(words, force);
  if (!range) return std::nullopt;
  return std::string(low_prefix) + range->low + " to " + std::string(high_prefix) + range->high + std::string(end);
}

bool is_digit_word(std::string_view word) {
  // The test for empty is needed, as all_of over no characters is true.
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ^\d+\.\d+$
bool is_dotted_decimal_word(std::string_view word) {
  std::size_t point = word.find('.');
  // Cutting at the first point leaves a second one in the right part, where it is no digit:
  // "3.12.1" is refused, and so are ".5" and "5.".
  return point != std::string_view::npos && is_digit_word(word.substr(0, point)) &&
         is_digit_word(word.substr(point + 1));
}

// Pads with at most one zero. Callers have already limited the value to 0 to 99; a negative one
// would come out as "0-5".
std::string two_digits(NumberValue value) { return (value < 10 ? "0" : "") + integer_text(value); }

std::optional<std::string> convert_cardinal(SpanWordsView words, std::string_view before, std::string_view after) {
  // After "step" or "number" the span stays in words, as in "step five".
  if (std::optional<std::string> last = last_span_word(before); last && (*last == "step" || *last == "number")) {
    return std::nullopt;
  }
  if (words[0] == "minus") return std::nullopt;
  if (contains_word(words, "to")) return range_text(words, kKeep, "", "", "");
  std::optional<std::string> next = first_span_word(after);
  // "a billion" counts as a number just when it is the whole span and one of kCountWords follows,
  // as in "a billion tokens". Otherwise the article is not read as one.
  bool a_billion_of_counted = words.size() == 2 && words[0] == "a" && words[1] == "billion" && next &&
                              std::find(kCountWords.begin(), kCountWords.end(), *next) != kCountWords.end();
  return format_number_words(words, kKeep, a_billion_of_counted ? ArticleAsOne::Yes : ArticleAsOne::No);
}

std::optional<std::string> convert_decimal(SpanWordsView words) {
  // A decimal must show its point, spoken ("three point five") or already in digits ("3.5"). A
  // plain "five" is refused here rather than written as a whole number.
  if (!contains_word(words, "point") &&
      std::none_of(words.begin(), words.end(), [](const std::string& word) { return is_dotted_decimal_word(word); })) {
    return std::nullopt;
  }
  if (contains_word(words, "to")) return range_text(words, kForce, "", "", "");
  return format_number_words(words, kForce, ArticleAsOne::No);
}

// Reads three shapes: "five percent" as "5%", "five to ten percent" as "5 to 10%", and "five
// percent to ten percent" as "5% to 10%".
std::optional<std::string> convert_percent(SpanWordsView words) {
  if (words.back() != "percent") return std::nullopt;
  SpanWordsView amount = without_last(words);
  std::size_t tos = count_word(amount, "to");
  if (tos == 0) {
    std::optional<std::string> number = format_number_words(amount, kForce, ArticleAsOne::Yes);
    if (!number) return std::nullopt;
    return *number + "%";
  }
  if (tos > 1) return std::nullopt;
  std::size_t to = position_of(amount, "to");
  // The test of `to` comes first, since a span that begins with "to" has no word before it. When
  // the left side has its own "percent", that word is cut off by first(to - 1) and both sides get
  // a sign.
  if (to > 0 && amount[to - 1] == "percent") {
    std::optional<std::string> low = format_number_words(amount.first(to - 1), kForce, ArticleAsOne::Yes);
    std::optional<std::string> high = format_number_words(amount.subspan(to + 1), kForce, ArticleAsOne::Yes);
    if (!low || !high) return std::nullopt;
    return *low + "% to " + *high + "%";
  }
  return range_text(amount, kForce, "", "", "%");
}

std::optional<std::string> convert_magnitude(SpanWordsView words) {
  // K and M are written as capitals while x stays small: "five k" is "5K", "five x" is "5x".
  const std::string& letter = words.back();
  std::string_view written;
  if (letter == "k") {
    written = "K";
  } else if (letter == "m") {
    written = "M";
  } else if (letter == "x") {
    written = "x";
  } else {
    return std::nullopt;
  }
  std::optional<std::string> number = format_number_words(without_last(words), kForce, ArticleAsOne::No);
  if (!number) return std::nullopt;
  return *number + std::string(written);
}

// Finds the one month name and lets its place choose the grammar: at the start it is "may fifth",
// later it is "the fifth of may". The month-first form writes a bare day ("May 5"), the other one
// keeps the suffix ("the 5th of May").
std::optional<std::string> convert_date(SpanWordsView words) {
  std::optional<std::size_t> month_at;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!month_index(words[i])) continue;
    if (month_at) return std::nullopt;
    month_at = i;
  }
  // The day-first form needs a day and "of" before the month. A month at index 1 has room for one
  // of them, so it is refused, and the index arithmetic further down can rely on 2 or more.
  if (!month_at || *month_at == 1) return std::nullopt;
  const int month = *month_index(words[*month_at]);
  const std::size_t n = words.size();
  // The day is checked together with the year, because the length of February depends on it. The
  // year may be nothing.
  auto day_fits = [&](NumberValue day, std::optional<NumberValue> year) {
    return day >= 1 && day <= days_in_month(month, year);
  };
  if (*month_at == 0) {
    // Month first: the shortest day reading that leaves a year, or nothing, after it.
    for (std::size_t j = 1; 1 + j <= n; ++j) {
      // Take "may twenty one": j = 1 reads day 20 and leaves "one". If that is no year, the loop
      // goes on, and j = 2 reads 21 with nothing left, giving "May 21". A failed year or day
      // therefore continues instead of returning.
      SpanWordsView day_words = words.subspan(1, j);
      std::optional<NumberValue> day = parse_ordinal_words(day_words);
      if (!day) day = parse_cardinal_words(day_words, ArticleAsOne::No);
      if (!day) continue;
      SpanWordsView rest = words.subspan(1 + j);
      std::optional<NumberValue> year;
      if (!rest.empty()) {
        year = parse_year_words(rest);
        if (!year) continue;
      }
      if (!day_fits(*day, year)) continue;
      std::string text = std::string(month_name(month)) + " " + integer_text(*day);
      if (year) text += ", " + integer_text(*year);
      return text;
    }
    return std::nullopt;
  }
  if (words[*month_at - 1] != "of") return std::nullopt;
  std::string text;
  std::size_t day_start = 0;
  if (words[0] == "the") {
    text = "the ";
    day_start = 1;
  }
  // The day lies between the optional "the" and "of". In "the fifth of may" the month is at 3 and
  // day_start is 1, so the count is 3 - 1 - 1 = 1 word. Cardinals are not tried, so "five of may"
  // stays as spoken.
  std::optional<NumberValue> day = parse_ordinal_words(words.subspan(day_start, *month_at - 1 - day_start));
  if (!day) return std::nullopt;
  std::optional<NumberValue> year;
  if (*month_at + 1 < n) {
    year = parse_year_words(words.subspan(*month_at + 1));
    if (!year) return std::nullopt;
  }
  if (!day_fits(*day, year)) return std::nullopt;
  text += integer_text(*day) + std::string(ordinal_suffix(*day)) + " of " + std::string(month_name(month));
  if (year) text += ", " + integer_text(*year);
  return text;
}

std::optional<std::string> convert_time(SpanWordsView words, std::string_view before) {
  // Spans with "o'clock" stay as spoken.
  if (std::any_of(words.begin(), words.end(),
                  [](const std::string& word) { return word.find("clock") != std::string::npos; })) {
    return std::nullopt;
  }
  std::string prefix;
  std::string meridiem;
  // "at" is cut off before the meridiem, and both before the numbers are read, so the readers
  // below see just hour and minutes. The prefix goes back in front of the result.
  if (words[0] == "at") {
    prefix = "at ";
    words = words.subspan(1);
  }
  if (!words.empty() && (words.back() == "am" || words.back() == "pm")) {
    meridiem = words.back() == "am" ? "AM" : "PM";
    words = without_last(words);
  }
  // Two numbers side by side are not yet a time. Some cue is required: "at" or am/pm inside the
  // span, or "at" as the last word before it.
  if (prefix.empty() && meridiem.empty()) {
    std::optional<std::string> last = last_span_word(before);
    if (!last || *last != "at") return std::nullopt;
  }
  // With AM or PM the hour runs from 1 to 12, without them from 0 to 23.
  const NumberValue lowest_hour = meridiem.empty() ? 0 : 1;
  const NumberValue highest_hour = meridiem.empty() ? 23 : 12;
  auto hour_fits = [&](NumberValue hour) { return hour >= lowest_hour && hour <= highest_hour; };
  // When all the words form one number there are no minutes, and an hour alone is written just
  // with a meridiem: "five pm" is "5 PM", but "at five" is left in words.
  if (std::optional<NumberValue> hour = parse_cardinal_words(words, ArticleAsOne::No)) {
    if (meridiem.empty() || !hour_fits(*hour)) return std::nullopt;
    return prefix + integer_text(*hour) + " " + meridiem;
  }
  // Tries the cut between hour and minutes from the left, and the first that fits wins. "twenty
  // one fifteen" fails at i = 1, where "one fifteen" is no number, and succeeds at i = 2 as 21:15.
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::optional<NumberValue> hour = parse_cardinal_words(words.first(i), ArticleAsOne::No);
    // The spoken zero of "five oh five" is skipped here; two_digits puts it back, giving "5:05".
    SpanWordsView minute_words = words[i] == "o" || words[i] == "oh" ? words.subspan(i + 1) : words.subspan(i);
    std::optional<NumberValue> minutes = parse_cardinal_words(minute_words, ArticleAsOne::No);
    if (!hour || !minutes || *minutes >= 60 || *minutes < 0 || !hour_fits(*hour)) continue;
    std::string text = prefix + integer_text(*hour) + ":" + two_digits(*minutes);
    if (!meridiem.empty()) text += " " + meridiem;
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> convert_ordinal(SpanWordsView words) {
  std::optional<NumberValue> value = parse_ordinal_words(words);
  // Ordinals below ten stay in words: "fifth" is refused, "twenty first" becomes "21st".
  if (!value || *value < 10) return std::nullopt;
  return integer_text(*value) + std::string(ordinal_suffix(*value));
}

// The last piece of the core as written, without its trailing marks: "Seconds" for "twelve Seconds.".
std::string written_unit(std::string_view core) {
  // The unit comes from the core and not from the span words, so that its capitals survive.
  std::string_view trimmed = trim_ascii_white_space(core);
  std::size_t space = trimmed.find_last_of(" \t\n\r\v\f");
  std::string_view piece = space == std::string_view::npos ? trimmed : trimmed.substr(space + 1);
  while (!piece.empty() && std::string_view(".,;:!?").find(piece.back()) != std::string_view::npos)
    piece.remove_suffix(1);
  return std::string(piece);
}

// The unit may be the last word of the span or the first word after it. In the second case just
// the number is answered, because the unit remains in the text that follows; it is looked at to
// choose the digit policy.
std::optional<std::string> convert_measure(SpanWordsView words, std::string_view after, std::string_view core) {
  const std::string& last = words.back();
  if (is_measure_unit(last) || is_time_unit(last)) {
    // Time units keep single digits in words ("five seconds"); other units take digits.
    SingleDigits force = is_measure_unit(last) ? kForce : kKeep;
    std::optional<std::string> number = format_number_words(without_last(words), force, ArticleAsOne::No);
    if (!number) return std::nullopt;
    return *number + " " + written_unit(core);
  }
  std::optional<std::string> next = first_span_word(after);
  if (next && (is_measure_unit(*next) || is_time_unit(*next))) {
    return format_number_words(words, is_measure_unit(*next) ? kForce : kKeep, ArticleAsOne::No);
  }
  return std::nullopt;
}

bool is_digit_name(std::string_view word) {
  if (word == "o" || word == "oh") return true;
  std::optional<NumberValue> value = number_word_value(word);
  return value && *value <= 9;
}

// Works in two stages: the words after the name are cut into components by the first branch that
// fits, then all components pass one check and are joined with points. "python three point twelve"
// gives "3" and "12", then "Python 3.12".
std::optional<std::string> convert_version(SpanWordsView words, std::string_view core) {
  if (words.size() < 2) return std::nullopt;
  const std::string& first = words[0];
  std::string prefix;
  if (first == "v") {
    prefix = "v";
  } else if (first == ".net") {
    prefix = ".NET ";
  } else if (first == "python") {
    prefix = "Python ";
  } else if (first == "version") {
    prefix = "version ";
  } else {
    return std::nullopt;
  }
  SpanWordsView rest = words.subspan(1);
  std::vector<std::string> components;
  if (contains_word(rest, "point")) {
    std::size_t start = 0;
    // The loop runs one step past the last word, so that the end of the span closes the last
    // component as a "point" would.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
      if (i < rest.size() && rest[i] != "point") continue;
      std::optional<std::string> component = version_component(rest.subspan(start, i - start));
      if (!component) return std::nullopt;
      components.push_back(std::move(*component));
      start = i + 1;
    }
  } else if (rest.size() == 1 && !rest[0].empty() && rest[0].front() != '.' && rest[0].back() != '.' &&
             rest[0].find("..") == std::string::npos &&
             std::all_of(rest[0].begin(), rest[0].end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    // The condition has ruled out points at either end and two in a row, so no cut here yields an
    // empty component.
    std::string_view dotted = rest[0];
    for (std::size_t point = dotted.find('.'); point != std::string_view::npos; point = dotted.find('.')) {
      components.emplace_back(dotted.substr(0, point));
      dotted.remove_prefix(point + 1);
    }
    components.emplace_back(dotted);
  } else if (std::optional<NumberValue> number = parse_cardinal_words(rest, ArticleAsOne::No)) {
    components.push_back(integer_text(*number));
  } else if ((first == ".net" || first == "python") && rest.size() == 2) {
    // ".net" and "python" may leave out the "point": "python three twelve" is "Python 3.12". This
    // is tried after the cardinal, so two words that form one number, such as "twenty one", stay a
    // single component.
    for (const std::string& word : rest) {
      std::optional<std::string> component = version_component(SpanWordsView(&word, 1));
      if (!component) return std::nullopt;
      components.push_back(std::move(*component));
    }
  } else {
    return std::nullopt;
  }
  std::string text = prefix;
  for (std::size_t i = 0; i < components.size(); ++i) {
    std::string_view digits = components[i];
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Limits a component to four digits. It also refuses a negative number, since "-" is no digit.
    if (digits.empty() || digits.size() > 4 || !is_digit_word(digits)) return std::nullopt;
    if (i > 0) text += ".";
    text += components[i];
  }
  // The words say "v" in either case, so the core decides between "v2" and "V2". The first
  // character of text is the "v" of the prefix.
  if (first == "v" && core.starts_with('V')) text[0] = 'V';
  return text;
}

// The form alone is not enough: after the check for single letters and one "and", the joined
// result must be in the fixed list. "r and d" passes as "R&D", while "x and y" stays as spoken.
std::optional<std::string> convert_amp(SpanWordsView words) {
  if (count_word(words, "and") != 1) return std::nullopt;
  for (const std::string& word : words) {
    if (word == "and") continue;
    if (word.size() != 1 || !((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z'))) {
      return std::nullopt;
    }
  }
  std::string joined = join_amp_letters(words);
  if (std::find(kAmpersandAbbreviations.begin(), kAmpersandAbbreviations.end(), joined) ==
      kAmpersandAbbreviations.end()) {
    return std::nullopt;
  }
  return joined;
}

}  // namespace

// Tries ranges first, then the words that take no symbol, then amounts with one currency word, and
// cents alone at the end. A range may call this function for its sides; with exactly one "to"
// allowed, a side holds none and the recursion stops after one level.
std::optional<std::string> convert_money_words(SpanWordsView words) {
  if (words.empty()) return std::nullopt;
  const std::size_t n = words.size();
  if (contains_word(words, "to")) {
    std::optional<std::string_view> symbol = currency_symbol_of_word(words.back());
    if (count_word(words, "to") != 1 || !symbol) return std::nullopt;
    std::size_t to = position_of(words, "to");
    std::optional<std::string_view> left_symbol = to > 0 ? currency_symbol_of_word(words[to - 1]) : std::nullopt;
    // Just the right side names the currency, and its symbol goes on both: "five to ten dollars"
    // is "$5 to $10".
    if (!left_symbol) return range_text(without_last(words), kForce, *symbol, *symbol, "");
    // A range between two currencies, such as dollars to euros, is refused.
    if (*left_symbol != *symbol) return std::nullopt;
    std::optional<std::string> low = convert_money_words(words.first(to));
    std::optional<std::string> high = convert_money_words(words.subspan(to + 1));
    if (!low || !high) return std::nullopt;
    return *low + " to " + *high;
  }
  const std::string& last = words.back();
  // These amounts keep their word and get no symbol, and single digits stay in words: "fifty
  // bucks" is "50 bucks".
  if (last == "bucks" || last == "buck" || last == "pound" || last == "pounds") {
    std::optional<std::string> number = format_number_words(without_last(words), kKeep, ArticleAsOne::No);
    if (!number) return std::nullopt;
    return *number + " " + last;
  }
  std::size_t currency_words = 0;
  std::size_t p = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_currency_word(words[i])) {
      ++currency_words;
      // Holds the place of the last currency word, which is used just when there is exactly one.
      p = i;
    }
  }
  if (currency_words == 1) {
    std::string symbol(*currency_symbol_of_word(words[p]));
    std::optional<std::string> dollars = format_number_words(words.first(p), kForce, ArticleAsOne::Yes);
    if (!dollars) return std::nullopt;
    if (p + 1 == n) return symbol + *dollars;
    std::size_t cents_start = p + 1;
    if (words[cents_start] == "and") ++cents_start;
    if (cents_start >= n || (last != "cent" && last != "cents")) return std::nullopt;
    // Leaves out the final "cents". For "five dollars and thirty cents" n is 5 and cents_start is
    // 3, so one word, "thirty", is read and the result is "$5.30".
    std::optional<NumberValue> cents =
        parse_cardinal_words(words.subspan(cents_start, n - 1 - cents_start), ArticleAsOne::No);
    if (!cents || *cents < 0 || *cents > 99) return std::nullopt;
    // The amount is read again as a value, because cents can follow a whole number alone: "five
    // point five dollars and ten cents" is refused.
    std::optional<DecimalValue> whole = parse_decimal_words(words.first(p), ArticleAsOne::Yes);
    if (!whole || whole->fraction_digits != 0) return std::nullopt;
    return symbol + format_decimal(whole->mantissa, 0) + "." + two_digits(*cents);
  }
  if (last == "cent" || last == "cents") {
    std::optional<std::string> number = format_number_words(without_last(words), kForce, ArticleAsOne::No);
    if (!number) return std::nullopt;
    return *number + " " + last;
  }
  return std::nullopt;
}

std::optional<std::string> version_component(SpanWordsView words) {
  // Digits pass through as text, which keeps a leading zero such as "05".
  if (words.size() == 1 && is_digit_word(words[0])) return words[0];
  // Digit names are tried before the cardinal reader, as joining them keeps the zero of "oh five"
  // as "05" and makes "one two" into "12". Without the test for empty, no words at all would count
  // as digit names and answer an empty component.
  if (!words.empty() &&
      std::all_of(words.begin(), words.end(), [](const std::string& word) { return is_digit_name(word); })) {
    std::string digits;
    for (const std::string& word : words) digits += digits_of_word(word);
    return digits;
  }
  std::optional<NumberValue> number = parse_cardinal_words(words, ArticleAsOne::No);
  if (!number) return std::nullopt;
  return integer_text(*number);
}

std::string join_amp_letters(SpanWordsView words) {
  std::string joined;
  for (const std::string& word : words) {
    if (word == "and") {
      joined += "&";
      continue;
    }
    // Changes ASCII letters alone; other bytes pass unchanged.
    for (char c : word) joined.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return joined;
}

std::optional<std::string> convert_spoken_numbers(SpanWordsView words, WrittenFormClass span_class,
                                                  std::string_view before, std::string_view after,
                                                  std::string_view core) {
  // Needed by the grammars below, several of which read words[0] or words.back() without a check
  // of their own.
  if (words.empty()) return std::nullopt;
  switch (span_class) {
    case WrittenFormClass::Cardinal: return convert_cardinal(words, before, after);
    case WrittenFormClass::Decimal: return convert_decimal(words);
    case WrittenFormClass::Money: return convert_money_words(words);
    case WrittenFormClass::Percent: return convert_percent(words);
    case WrittenFormClass::Magnitude: return convert_magnitude(words);
    case WrittenFormClass::Year: {
      std::optional<NumberValue> year = parse_year_words(words);
      if (!year) return std::nullopt;
      return integer_text(*year);
    }
    case WrittenFormClass::Date: return convert_date(words);
    case WrittenFormClass::Time: return convert_time(words, before);
    case WrittenFormClass::Ordinal: return convert_ordinal(words);
    case WrittenFormClass::Measure: return convert_measure(words, after, core);
    case WrittenFormClass::Version: return convert_version(words, core);
    case WrittenFormClass::Amp: return convert_amp(words);
    case WrittenFormClass::Model:
      // Model names have grammars of their own.
      return std::nullopt;
  }
  // The switch has no default, so compilers can warn about a class that is not handled. This line
  // answers for a value outside the enumeration.
  return std::nullopt;
}

}  // namespace murmlet
