/*
 * Checks how spoken text becomes numbers and how numbers become written text. Raw text is cut into
 * cleaned words, the readers turn word lists into optional values, and the writers turn values
 * into grouped digits; a list that is no valid number gives nullopt instead of a partial result.
 * Most tests walk a table of inputs and expected answers, and a failed row prints its input while
 * the remaining rows still run. The tests share constants and a printing helper but no changing
 * state, so their order does not matter.
 */
#include "written_form/numbers.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "base/written_form_class.h"

namespace murmlet {
namespace {

using Words = SpanWordList;
// Decides whether a leading "a" counts as one: "a hundred" is 100 with kA and no number with kNoA.
constexpr auto kA = ArticleAsOne::Yes;
constexpr auto kNoA = ArticleAsOne::No;

// The brackets keep word borders visible, so one word holding a space differs from two words.
std::string words_text(const Words& words) {
  std::string text;
  for (const std::string& word : words) text += "[" + word + "]";
  return text;
}

TEST(SpanWords, LowerCasesSplitsHyphensJoinsMeridiemsAndTrimsMarks) {
  struct Case {
    std::string text;
    Words words;
  };
  // Tabs and line ends separate words just as spaces do. A separate "p" and "m" join into "pm",
  // with or without dots. Marks are trimmed at the ends, but the leading dot of ".net" stays. A
  // curly apostrophe becomes a straight one, and capitals outside ASCII are lowered too. A piece
  // made of marks alone, such as "...", adds no word.
  const Case cases[] = {
      {"Twenty-Five", {"twenty", "five"}},
      {"a-b-c", {"a", "b", "c"}},
      {"p.m.", {"pm"}},
      {"at five p. m.", {"at", "five", "pm"}},
      {"p m", {"pm"}},
      {"ten a m sharp", {"ten", "am", "sharp"}},
      {"TEN\tA\r\nM", {"ten", "am"}},
      {"Five P.M", {"five", "pm"}},
      {"\u201CHello,\u201D", {"hello"}},
      {".net", {".net"}},
      {"o'clock", {"o'clock"}},
      {"seven o\u2019clock.", {"seven", "o'clock"}},
      {"ÉCOLE-Ñandú", {"école", "ñandú"}},
      {"  (five)  \t [six]; ... ", {"five", "six"}},
      {"end...", {"end"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(words_text(span_words(c.text)), words_text(c.words)) << c.text;
  EXPECT_EQ(clean_span_word("?!()"), std::nullopt);
  EXPECT_EQ(clean_span_word("\"(2.5).\""), "2.5)");
}

TEST(SpokenNumberVocabulary, AnswersItsLookups) {
  EXPECT_EQ(scale_word_value("trillion"), NumberValue(1'000'000'000'000));
  // "hundred" is found neither here nor in number_word_value, so the cardinal reader has to treat
  // it as a case of its own.
  EXPECT_EQ(scale_word_value("hundred"), std::nullopt);
  EXPECT_EQ(number_word_value("nineteen"), NumberValue(19));
  EXPECT_EQ(number_word_value("ninety"), NumberValue(90));
  EXPECT_EQ(number_word_value("hundred"), std::nullopt);
  EXPECT_EQ(digits_of_word("seven"), "7");
  EXPECT_EQ(digits_of_word("twenty"), "20");
  EXPECT_EQ(digits_of_word("oh"), "0");
  // A word without digits comes back unchanged, so the result is not always a number.
  EXPECT_EQ(digits_of_word("x"), "x");
  // Months count from zero, so September is 8 and December 11. Letter case is ignored, but the
  // short form is refused.
  EXPECT_EQ(month_index("sEPTember"), 8);
  EXPECT_EQ(month_index("sept"), std::nullopt);
  EXPECT_EQ(month_name(11), "December");
  // February gets 29 days when the year is unknown, so that a spoken 29th is not ruled out. With a
  // year the Gregorian rule applies: 1900 divides by 100 but not by 400 and has 28 days, while
  // 2024 divides by 4 and has 29.
  EXPECT_EQ(days_in_month(1, std::nullopt), 29);
  EXPECT_EQ(days_in_month(1, NumberValue(1900)), 28);
  EXPECT_EQ(days_in_month(1, NumberValue(2024)), 29);
  EXPECT_EQ(days_in_month(1, NumberValue(2023)), 28);
  EXPECT_EQ(days_in_month(10, std::nullopt), 30);
  EXPECT_EQ(days_in_month(11, std::nullopt), 31);
  EXPECT_TRUE(is_measure_unit("gbps"));
  // Unlike month names, units are matched with their letter case, so callers pass lower-cased
  // words.
  EXPECT_FALSE(is_measure_unit("Gbps"));
  EXPECT_FALSE(is_measure_unit("second"));
  EXPECT_TRUE(is_time_unit("weeks"));
  EXPECT_EQ(currency_symbol_of_word("euros"), "\u20AC");
  EXPECT_EQ(currency_symbol_of_word("dollar"), "$");
  EXPECT_FALSE(is_currency_word("pounds"));
  EXPECT_EQ(ordinal_word_to_cardinal("twelfth"), "twelve");
  EXPECT_EQ(ordinal_word_to_cardinal("billionth"), "billion");
  EXPECT_EQ(ordinal_word_to_cardinal("trillionth"), std::nullopt);
  // The last two digits are decisive before the last one: 111 and 112 take "th" because they end
  // in 11 and 12, while 122 ends in 22 and takes "nd".
  const std::pair<int, std::string_view> suffixes[] = {{1, "st"},   {2, "nd"},   {3, "rd"},   {4, "th"},  {11, "th"},
                                                       {12, "th"},  {13, "th"},  {20, "th"},  {21, "st"}, {101, "st"},
                                                       {111, "th"}, {112, "th"}, {122, "nd"}, {0, "th"}};
  for (auto [n, suffix] : suffixes) EXPECT_EQ(ordinal_suffix(n), suffix) << n;
}

TEST(SpokenCardinals, ReadBelowAThousandAndWithScales) {
  struct Case {
    Words words;
    ArticleAsOne allow_a;
    std::optional<NumberValue> value;
  };
  // "hundred" takes a count from one to nine, and "and" must have a number after it. Scales must
  // fall from left to right: "two million three thousand" is 2 x 1,000,000 + 3 x 1,000 =
  // 2,003,000, while the reverse order is refused. The count before a scale lies between 1 and
  // 999, so "zero thousand" and "1500 thousand" give nothing. Commas in a digit word must mark
  // groups of three.
  const Case cases[] = {
      {{"500", "and", "five"}, kNoA, 505},
      {{"one", "hundred", "and", "five"}, kNoA, 105},
      {{"one", "hundred", "and"}, kNoA, std::nullopt},
      {{"five", "hundred", "hundred"}, kNoA, std::nullopt},
      {{"ten", "hundred"}, kNoA, std::nullopt},
      {{"twenty", "one"}, kNoA, 21},
      {{"twenty", "zero"}, kNoA, std::nullopt},
      {{"ten", "five"}, kNoA, std::nullopt},
      {{"two", "thousand", "twenty", "four"}, kNoA, 2024},
      {{"one", "million", "two", "hundred", "thousand"}, kNoA, 1'200'000},
      {{"five", "thousand", "and", "ten"}, kNoA, 5010},
      {{"five", "thousand", "and"}, kNoA, std::nullopt},
      {{"thousand"}, kNoA, std::nullopt},
      {{"zero", "thousand"}, kNoA, std::nullopt},
      {{"1500", "thousand"}, kNoA, std::nullopt},
      {{"5", "million"}, kNoA, 5'000'000},
      {{"thousand", "million"}, kNoA, std::nullopt},
      {{"two", "million", "three", "thousand"}, kNoA, 2'003'000},
      {{"three", "thousand", "two", "million"}, kNoA, std::nullopt},
      {{"two", "million"}, kNoA, 2'000'000},
      {{"a", "hundred"}, kA, 100},
      {{"a", "hundred"}, kNoA, std::nullopt},
      {{"a", "thousand"}, kA, 1000},
      {{"a", "thousand"}, kNoA, std::nullopt},
      {{"12,345"}, kNoA, 12345},
      {{"12,34"}, kNoA, std::nullopt},
      {{"007"}, kNoA, 7},
      {{}, kNoA, std::nullopt},
      {{"seventeen"}, kNoA, 17},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_cardinal_words(c.words, c.allow_a), c.value) << words_text(c.words);
  }
  // 999 is the largest value this reader can give, which is what lets its result serve as the
  // count before a scale.
  EXPECT_EQ(parse_below_thousand(Words{"nine", "hundred", "ninety", "nine"}), NumberValue(999));
  EXPECT_EQ(parse_below_thousand(Words{"1000"}), std::nullopt);
}

TEST(SpokenDigitGroups, JoinOnlyThousandsGroups) {
  struct Case {
    Words words;
    Words merged;
  };
  // The first group has one to three digits, and each group joined to it has exactly three. "12",
  // "345", "678" therefore become 12345678, while "1234" is too long to start a number and "34"
  // too short to continue one. Other words end a run, so one list can hold several merged numbers.
  const Case cases[] = {
      {{"1", "000"}, {"1000"}},
      {{"01", "000"}, {"01", "000"}},
      {{"12", "34"}, {"12", "34"}},
      {{"12", "345", "678"}, {"12345678"}},
      {{"1234", "567"}, {"1234", "567"}},
      {{"about", "3", "500", "people", "2", "000"}, {"about", "3500", "people", "2000"}},
      {{"7"}, {"7"}},
  };
  for (const Case& c : cases) EXPECT_EQ(words_text(merge_digit_groups(c.words)), words_text(c.merged));
}

TEST(SpokenDecimals, ReadSignsPointsScalesAndFractions) {
  struct Case {
    Words words;
    std::optional<DecimalValue> value;
  };
  // 36 fraction digits are the limit. The lengths 36 and 37 test both sides of it, once as a digit
  // word and once as spoken words.
  const std::string digits36(36, '7');
  const std::string digits37(37, '7');
  Words point36 = {"zero", "point"};
  Words point37 = {"zero", "point"};
  for (int i = 0; i < 36; ++i) point36.push_back("one");
  for (int i = 0; i < 37; ++i) point37.push_back("one");
  // C++ has no integer literals of this length, so the expected mantissas are built digit by
  // digit.
  NumberValue ones36 = 0;
  for (int i = 0; i < 36; ++i) ones36 = ones36 * 10 + 1;
  NumberValue sevens36 = 0;
  for (int i = 0; i < 36; ++i) sevens36 = sevens36 * 10 + 7;
  // A value is the mantissa divided by ten to the number of fraction digits. "two point five
  // million" starts as 25 with one digit, and the scale multiplies the mantissa alone: 25,000,000
  // with one digit is 2,500,000. Words after the point are added as digits, so "one point twelve"
  // is 112 with two digits, and "hundred" has no place there. Trailing zeros count, as in "-2.50",
  // and a spoken minus before "-5" cancels its sign.
  const Case cases[] = {
      {{"minus", "five", "point", "two"}, DecimalValue{-52, 1}},
      {{"negative"}, std::nullopt},
      {{"point"}, std::nullopt},
      {{"five", "point"}, std::nullopt},
      {{"five", "point", "two", "point", "three"}, std::nullopt},
      {{"point", "oh", "five"}, DecimalValue{5, 2}},
      {{"point", "twenty", "five"}, DecimalValue{25, 2}},
      {{"three", "point", "one", "four", "one", "five", "nine"}, DecimalValue{314159, 5}},
      {{"one", "point", "twelve"}, DecimalValue{112, 2}},
      {{"one", "point", "one", "hundred"}, std::nullopt},
      {{"two", "point", "five", "million"}, DecimalValue{25'000'000, 1}},
      {{"2.5", "million"}, DecimalValue{25'000'000, 1}},
      {{"1,200"}, DecimalValue{1200, 0}},
      {{"-2.50"}, DecimalValue{-250, 2}},
      {{"minus", "-5"}, DecimalValue{5, 0}},
      {{"1", "000"}, DecimalValue{1000, 0}},
      {{"twelve", "thousand"}, DecimalValue{12000, 0}},
      {{"a", "thousand"}, std::nullopt},
      {{"0." + digits36}, DecimalValue{sevens36, 36}},
      {{"0." + digits37}, std::nullopt},
      {point36, DecimalValue{ones36, 36}},
      {point37, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal_words(c.words, kNoA), c.value) << words_text(c.words);
  }
  // The parentheses around the expected value are needed, because the macro would otherwise split
  // it at the comma inside the braces.
  EXPECT_EQ(parse_decimal_words(Words{"a", "thousand"}, kA), (DecimalValue{1000, 0}));
  EXPECT_TRUE(is_decimal_or_scale_word("million"));
  EXPECT_TRUE(is_decimal_or_scale_word("2.5"));
  EXPECT_TRUE(is_decimal_or_scale_word("twelve"));
  EXPECT_FALSE(is_decimal_or_scale_word("hundred"));
  EXPECT_FALSE(is_decimal_or_scale_word("point"));
}

TEST(SpokenYears, ReadWholeCenturiesAndPairs) {
  struct Case {
    Words words;
    std::optional<NumberValue> year;
  };
  // A pair gives the century and then the years: "nineteen eighty four" is 19 x 100 + 84. A year
  // below ten needs "oh" before it, so "nineteen oh five" is 1905 and "nineteen five" is nothing.
  // "nine hundred" and "three thousand" are fine as cardinals but are refused as years.
  const Case cases[] = {
      {{"two", "thousand", "twenty"}, 2020},
      {{"two", "thousand"}, 2000},
      {{"nineteen", "hundred"}, 1900},
      {{"nineteen", "eighty", "four"}, 1984},
      {{"nineteen", "oh", "five"}, 1905},
      {{"nineteen", "five"}, std::nullopt},
      {{"twenty", "twenty"}, 2020},
      {{"nineteen", "oh"}, std::nullopt},
      {{"three", "thousand"}, std::nullopt},
      {{"nine", "hundred"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_year_words(c.words), c.year) << words_text(c.words);
}

TEST(SpokenOrdinals, ReadSuffixedDigitsAndOrdinalWords) {
  struct Case {
    Words words;
    std::optional<NumberValue> value;
  };
  // The suffix must agree with the digits before it, so "21st" is read and "21th" is not. In
  // words, the ordinal comes last and closes an ordinary cardinal: "one hundred and first" is 100
  // + 1. "two thousandth" is 2 x 1,000, but a bare "hundredth" has no count and is refused.
  const Case cases[] = {
      {{"21st"}, 21},
      {{"21th"}, std::nullopt},
      {{"11st"}, std::nullopt},
      {{"13th"}, 13},
      {{"13rd"}, std::nullopt},
      {{"112th"}, 112},
      {{"101st"}, 101},
      {{"twenty", "first"}, 21},
      {{"one", "hundred", "and", "first"}, 101},
      {{"two", "thousandth"}, 2000},
      {{"hundredth"}, std::nullopt},
      {{"fifth"}, 5},
      {{"first", "one"}, std::nullopt},
      {{"st"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ordinal_words(c.words), c.value) << words_text(c.words);
}

TEST(SpokenRanges, ReadBothEndsWithTheScaleOfTheHighEnd) {
  struct Case {
    Words words;
    SingleDigits force;
    std::optional<RangeTexts> texts;
  };
  constexpr auto kKeep = SingleDigits::KeepInWords;
  constexpr auto kForce = SingleDigits::Force;
  // A scale after the high end also covers a smaller plain low end: "five to ten thousand" runs
  // from 5,000 to 10,000. With "million" the scale stays a word, written once after the high end.
  // The low end must be the smaller one, which rules out "ten to five thousand" and "two thousand
  // to three". Two single digits stay in words unless forced. Signs, a missing end or a second
  // "to" are refused even with kForce.
  const Case cases[] = {
      {{"five", "to", "ten", "thousand"}, kKeep, RangeTexts{"5,000", "10,000"}},
      {{"ten", "to", "five", "thousand"}, kKeep, std::nullopt},
      {{"five", "to", "six", "hundred"}, kKeep, std::nullopt},
      {{"five", "hundred", "to", "two", "thousand"}, kKeep, std::nullopt},
      {{"two", "to", "three", "million"}, kKeep, RangeTexts{"2", "3 million"}},
      {{"three", "to", "four"}, kKeep, std::nullopt},
      {{"three", "to", "four"}, kForce, RangeTexts{"3", "4"}},
      {{"five", "to", "twelve"}, kKeep, RangeTexts{"5", "12"}},
      {{"one", "point", "five", "to", "two"}, kKeep, RangeTexts{"1.5", "2"}},
      {{"1.5", "to", "2"}, kKeep, RangeTexts{"1.5", "2"}},
      {{"two", "thousand", "to", "three"}, kKeep, std::nullopt},
      {{"two", "thousand", "to", "three", "thousand"}, kKeep, RangeTexts{"2,000", "3,000"}},
      {{"to", "five"}, kForce, std::nullopt},
      {{"five", "to"}, kForce, std::nullopt},
      {{"five", "to", "six", "to", "seven"}, kForce, std::nullopt},
      {{"minus", "five", "to", "six"}, kForce, std::nullopt},
      {{"-5", "to", "6"}, kForce, std::nullopt},
      {{"a", "to", "b"}, kForce, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_range_words(c.words, c.force), c.texts) << words_text(c.words);
  }
}

TEST(SpokenNumberWriting, KeepsSingleDigitsInWordsAndGroupsThousands) {
  struct Case {
    Words words;
    SingleDigits force;
    ArticleAsOne allow_a;
    std::optional<std::string> text;
  };
  constexpr auto kKeep = SingleDigits::KeepInWords;
  constexpr auto kForce = SingleDigits::Force;
  // nullopt can mean two things: no number was read, or a single digit is to stay in words.
  // "seven" is refused with kKeep and written "7" with kForce. "5.0" and "0.5" are written even
  // with kKeep. "million" and "billion" remain words after the digits, while "thousand" is
  // multiplied out, so "two point five thousand" becomes "2,500".
  const Case cases[] = {
      {{"seven"}, kKeep, kNoA, std::nullopt},
      {{"zero"}, kKeep, kNoA, std::nullopt},
      {{"seven"}, kForce, kNoA, "7"},
      {{"twelve"}, kKeep, kNoA, "12"},
      {{"point", "five"}, kKeep, kNoA, "0.5"},
      {{"5.0"}, kKeep, kNoA, "5.0"},
      {{"five", "million"}, kKeep, kNoA, "5 million"},
      {{"two", "point", "five", "million"}, kKeep, kNoA, "2.5 million"},
      {{"2.5", "million"}, kKeep, kNoA, "2.5 million"},
      {{"a", "billion"}, kKeep, kA, "1 billion"},
      {{"a", "billion"}, kKeep, kNoA, std::nullopt},
      {{"twelve", "thousand"}, kKeep, kNoA, "12,000"},
      {{"two", "point", "five", "thousand"}, kKeep, kNoA, "2,500"},
      {{"one", "thousand", "two", "hundred", "thirty", "four"}, kKeep, kNoA, "1,234"},
      {{"minus", "twelve"}, kKeep, kNoA, "-12"},
      {{"thousand", "million"}, kForce, kNoA, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_number_words(c.words, c.force, c.allow_a), c.text) << words_text(c.words);
  }
}

TEST(SpokenNumberWriting, WritesDecimalsWithGroupingAndPadding) {
  struct Case {
    NumberValue mantissa;
    int digits;
    std::string text;
    std::string trimmed;
  };
  // Commas go into the whole part alone. A short mantissa is padded with zeros, so 5 with two
  // digits is "0.05", and -5 with three keeps its sign before the zero. Trimming drops zeros at
  // the end of the fraction, and the point as well when nothing is left: "2.000" becomes "2".
  const Case cases[] = {
      {1234567, 2, "12,345.67", "12,345.67"},
      {5, 2, "0.05", "0.05"},
      {1000, 0, "1,000", "1,000"},
      {250, 2, "2.50", "2.5"},
      {2500, 3, "2.500", "2.5"},
      {2000, 3, "2.000", "2"},
      {-52, 1, "-5.2", "-5.2"},
      {-5, 3, "-0.005", "-0.005"},
      {0, 0, "0", "0"},
      {999, 0, "999", "999"},
      {100000, 0, "100,000", "100,000"},
      {123456789, 3, "123,456.789", "123,456.789"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_decimal(c.mantissa, c.digits), c.text);
    EXPECT_EQ(format_decimal_trimmed(c.mantissa, c.digits), c.trimmed);
  }
  EXPECT_TRUE(is_single_digit_value(9, 0));
  EXPECT_FALSE(is_single_digit_value(10, 0));
  // The size of the value counts, not the length of the mantissa: -99 with one digit is -9.9 and
  // passes, while -100 is -10 and does not.
  EXPECT_TRUE(is_single_digit_value(-99, 1));
  EXPECT_FALSE(is_single_digit_value(-100, 1));
  EXPECT_TRUE(is_single_digit_value(12, 36));
}

TEST(WrittenFormClassNames, NameEveryClassByIndexAndBack) {
  // The order here must match the numeric values of the enum, since the loop casts each index
  // straight to a class. A class put in the middle shifts the ones after it, and the two lookups
  // are then compared with the wrong names.
  const std::string names[] = {"CARDINAL", "DECIMAL", "MONEY",   "PERCENT", "MAGNITUDE", "YEAR", "DATE",
                               "TIME",     "ORDINAL", "MEASURE", "VERSION", "MODEL",     "AMP"};
  for (std::uint8_t index = 0; index < std::size(names); ++index) {
    EXPECT_EQ(written_form_class_name(static_cast<WrittenFormClass>(index)), names[index]);
    EXPECT_EQ(written_form_class_from_name(names[index]), static_cast<WrittenFormClass>(index));
  }
  // 13 is the first index past the last name, and it gives an empty name. Looking up by name needs
  // the exact capitals.
  EXPECT_EQ(written_form_class_name(static_cast<WrittenFormClass>(13)), "");
  EXPECT_EQ(written_form_class_from_name("amp"), std::nullopt);
}

}  // namespace
}  // namespace murmlet
