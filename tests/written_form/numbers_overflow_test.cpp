// Also built into a test program of its own with the undefined-behaviour sanitizer, so that an
// unguarded signed overflow in the readers ends that program instead of passing unnoticed.
#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "written_form/numbers.h"
#include "written_form/spoken_forms.h"
#include "written_form/verbalize.h"

namespace murmlet {
namespace {

using Words = SpanWordList;

// The two limits are both 39 digits long, so the length of a text cannot decide whether it fits.
// In the tables below 2^127 - 1 is read, while the unsigned text one higher is refused.
constexpr std::string_view kMaxText = "170141183460469231731687303715884105727";   // 2^127 - 1
constexpr std::string_view kMinText = "-170141183460469231731687303715884105728";  // -2^127

// The shift runs in the unsigned type because 2^127 does not fit the signed one. Taking one away
// leaves 127 set bits, which do fit, so the cast keeps the value.
constexpr NumberValue kMax = static_cast<NumberValue>((static_cast<unsigned __int128>(1) << 127) - 1);
// Built from -kMax because positive 2^127 cannot be held, so there is nothing to negate directly.
constexpr NumberValue kMin = -kMax - 1;

std::string overflow_words_text(const Words& words) {
  std::string text;
  for (const std::string& word : words) text += "[" + word + "]";
  return text;
}

// A row expects nullopt where the exact mantissa does not fit in 128 bits, even if the number
// itself is small.
TEST(SpokenNumberOverflow, AnswersNothingInsteadOfOverflowing) {
  struct Case {
    Words words;
    std::optional<DecimalValue> value;
  };
  const std::string max(kMaxText);
  const std::string min(kMinText);
  // Scales multiply the mantissa, so the limit for "thousand" is kMax / 1000, which ends in 105:
  // that row gives ...105000, and one more would give ...106000, above ...105727. Fraction digits
  // count too. The "billion" row is worth about 1.7 billion, but its 37-digit mantissa times 10^9
  // needs 46 digits. "170141183460469231731687 point five trillion" still fits: the mantissa
  // ending in 6875 gains twelve zeros and keeps one fraction digit.
  const Case cases[] = {
      {{max}, DecimalValue{kMax, 0}},
      {{"-" + max}, DecimalValue{-kMax, 0}},
      {{"negative", max}, DecimalValue{-kMax, 0}},
      {{min}, DecimalValue{kMin, 0}},
      {{"170141183460469231731687303715884105728"}, std::nullopt},
      // The negation of -2^127 does not fit.
      {{"negative", min}, std::nullopt},
      {{"minus", min}, std::nullopt},
      {{"minus", min, "thousand"}, std::nullopt},
      {{"170141183460469231731687303715884105", "thousand"}, DecimalValue{kMax / 1000 * 1000, 0}},
      {{"170141183460469231731687303715884106", "thousand"}, std::nullopt},
      {{max, "thousand"}, std::nullopt},
      {{min, "trillion"}, std::nullopt},
      {{"1.701411834604692317316873037158841057", "billion"}, std::nullopt},
      {{"170141183460469231731687", "point", "five", "trillion"},
       DecimalValue{*read_integer_word("1701411834604692317316875000000000000"), 1}},
      {{"170141183460469231731687303715", "point", "nine", "trillion"}, std::nullopt},
      {{max, "point", "five"}, std::nullopt},
      {{"99999999999999999999999999999999999999", "point", "nine", "nine"}, std::nullopt},
      {{"999", "trillion", "999", "billion", "999", "million", "999", "thousand", "999"},
       DecimalValue{999'999'999'999'999, 0}},
      {{"1,000,000,000,000,000,000,000,000,000,000,000,000,000"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal_words(c.words, ArticleAsOne::No), c.value) << overflow_words_text(c.words);
  }
  // The value would fit, as read_integer_word shows below, but the cardinal reader refuses the
  // signed text.
  EXPECT_EQ(parse_cardinal_words(Words{std::string(kMinText)}, ArticleAsOne::No), std::nullopt);
  EXPECT_EQ(parse_cardinal_words(Words{max}, ArticleAsOne::No), kMax);
  // Both ordinals end in 27 or 28 and so take "th" correctly. Size alone separates the one that is
  // read from the one that is refused.
  EXPECT_EQ(parse_ordinal_words(Words{max + "th"}), kMax);
  EXPECT_EQ(parse_ordinal_words(Words{"170141183460469231731687303715884105728th"}), std::nullopt);
  // The integer reader takes a leading minus or plus, and needs at least one digit after it.
  EXPECT_EQ(read_integer_word(kMinText), kMin);
  EXPECT_EQ(read_integer_word("+" + max), kMax);
  EXPECT_EQ(read_integer_word("-"), std::nullopt);
  EXPECT_EQ(read_integer_word(""), std::nullopt);
}

TEST(SpokenNumberOverflow, WritesTheExtremesExactly) {
  EXPECT_EQ(format_decimal(kMin, 0), "-170,141,183,460,469,231,731,687,303,715,884,105,728");
  EXPECT_EQ(format_decimal(kMax, 0), "170,141,183,460,469,231,731,687,303,715,884,105,727");
  EXPECT_EQ(format_decimal(-kMax, 0), "-170,141,183,460,469,231,731,687,303,715,884,105,727");
  // With 36 of the 39 digits behind the point, 170 is left in front and no thousands comma
  // appears.
  EXPECT_EQ(format_decimal(kMin, 36), "-170.141183460469231731687303715884105728");
  EXPECT_EQ(format_decimal_trimmed(kMin, 3), "-170,141,183,460,469,231,731,687,303,715,884,105.728");
  EXPECT_FALSE(is_single_digit_value(kMin, 0));
  EXPECT_FALSE(is_single_digit_value(kMin, 36));
  // 38 fraction digits make this about -1.7, below ten in size, whereas 36 digits make it about
  // -170. The answer must not rest on a plain negation of kMin, which overflows.
  EXPECT_TRUE(is_single_digit_value(kMin, 38));
  EXPECT_EQ(ordinal_suffix(kMin), "th");
  EXPECT_EQ(format_number_words(Words{std::string(kMinText)}, SingleDigits::KeepInWords, ArticleAsOne::No),
            "-170,141,183,460,469,231,731,687,303,715,884,105,728");
  // Force changes nothing here: the negated value would be 2^127, so there is no number to write.
  EXPECT_EQ(format_number_words(Words{"negative", std::string(kMinText)}, SingleDigits::Force, ArticleAsOne::No),
            std::nullopt);
  // The single-digit low end is written as a digit because the high end is not a single digit.
  EXPECT_EQ(parse_range_words(Words{"1", "to", std::string(kMaxText)}, SingleDigits::KeepInWords),
            (RangeTexts{"1", "170,141,183,460,469,231,731,687,303,715,884,105,727"}));
}

TEST(VerbalizedNumberOverflow, SaysTheExtremesAndReadsTooLongNumbersAsThemselves) {
  // The leading 170 stands at 10^36 and the 141 after it at 10^33, yet they are spoken with
  // "trillion" and "billion".
  const std::string highest = number_to_words(kMax);
  EXPECT_TRUE(highest.starts_with("one hundred seventy trillion one hundred forty one billion")) << highest;
  EXPECT_TRUE(highest.ends_with("seven hundred twenty seven")) << highest;
  // The limits differ in size by one, ...727 against ...728, so the words differ in the last one.
  // Cutting five letters removes "seven", and "eight" or "eighth" takes its place.
  EXPECT_EQ(number_to_words(kMin), "minus " + highest.substr(0, highest.size() - 5) + "eight");
  EXPECT_EQ(ordinal_words(kMin), "minus " + highest.substr(0, highest.size() - 5) + "eighth");
  EXPECT_EQ(verbalize_number_token(kMaxText).front(), highest);
  EXPECT_EQ(verbalize_number_token("-" + std::string(kMaxText)).front(), "minus " + highest);
  // 2^127 itself is no non-negative 128-bit integer.
  EXPECT_TRUE(verbalize_number_token(kMinText).empty());
  // Read as one mantissa this would need 40 digits, yet more than one reading must come back.
  EXPECT_TRUE(verbalize_number_token("1." + std::string(kMaxText)).size() > 1);
  // An added zero makes the number ten times kMax, too large for the integer type. The two checks
  // below expect the text itself as the single reading.
  const std::string too_long = std::string(kMaxText) + "0";
  EXPECT_EQ(verbalize_written_numbers(too_long + "th"), ReadingList{too_long + "th"});
  EXPECT_EQ(verbalize_written_numbers("v1." + too_long), ReadingList{"v1." + too_long});
  EXPECT_FALSE(verbalize_written_numbers("$" + std::string(kMaxText) + ".99").empty());
  // Without its point the high end is 39 nines, about 10^39 and above kMax. In the next line,
  // giving kMax the one fraction digit of 1,000.5 would multiply it by ten. Some reading is
  // required in both cases, but not a particular one.
  EXPECT_FALSE(verbalize_written_numbers("1,000 to 999,999." + std::string(33, '9')).empty());
  EXPECT_FALSE(verbalize_written_numbers("1,000.5 to " + std::string(kMaxText)).empty());
}

// Bounded sequences of the words the readers know, and some they must refuse. Every reader and
// every class grammar answers or refuses without misbehaving, and every value read is written so that it reads back.
TEST(SpokenNumberFuzz, EveryReaderAnswersSafelyAndEveryWrittenValueReadsBack) {
  // Keep the 56 in step with the list. More entries do not compile, while fewer leave empty words
  // at the end that pick can still draw.
  static constexpr std::array<std::string_view, 56> kVocabulary = {
      "zero",
      "one",
      "two",
      "five",
      "nine",
      "ten",
      "eleven",
      "nineteen",
      "twenty",
      "ninety",
      "hundred",
      "thousand",
      "million",
      "billion",
      "trillion",
      "point",
      "and",
      "to",
      "minus",
      "negative",
      "a",
      "o",
      "oh",
      "0",
      "7",
      "12",
      "345",
      "000",
      "999",
      "1,000",
      "2.5",
      "-5",
      "0.05",
      "1500",
      "170141183460469231731687303715884105727",
      "-170141183460469231731687303715884105728",
      "99999999999999999999",
      "12,345,678",
      "first",
      "twentieth",
      "hundredth",
      "thousandth",
      "21st",
      "13rd",
      "milliseconds",
      "ms",
      "seconds",
      "percent",
      "dollars",
      "cents",
      "of",
      "may",
      "k",
      "x",
      "twelve",
      "seventy",
  };
  // The fixed seed repeats the same rounds on each run of a build. The distributions may map the
  // generator's numbers differently in another standard library, so the drawn words can differ
  // there.
  std::mt19937 random(20260517);
  std::uniform_int_distribution<std::size_t> pick(0, kVocabulary.size() - 1);
  std::uniform_int_distribution<int> length(1, 9);
  int read_back = 0;
  for (int round = 0; round < 20000; ++round) {
    Words words;
    for (int n = length(random); n > 0; --n) words.emplace_back(kVocabulary[pick(random)]);
    const std::string trace = overflow_words_text(words);

    // These results are dropped. The calls count here through the code they run, on word lists
    // that mix valid numbers with nonsense.
    parse_below_thousand(words);
    parse_cardinal_words(words, ArticleAsOne::Yes);
    parse_cardinal_words(words, ArticleAsOne::No);
    parse_year_words(words);
    parse_ordinal_words(words);
    merge_digit_groups(words);
    for (SingleDigits force : {SingleDigits::KeepInWords, SingleDigits::Force}) {
      if (std::optional<RangeTexts> range = parse_range_words(words, force)) {
        EXPECT_FALSE(range->low.empty() || range->high.empty()) << trace;
      }
      for (ArticleAsOne allow_a : {ArticleAsOne::No, ArticleAsOne::Yes}) {
        if (std::optional<std::string> text = format_number_words(words, force, allow_a)) {
          EXPECT_FALSE(text->empty()) << trace;
        }
      }
    }
    // The same words joined by single spaces, so that the text given to the converter agrees with
    // its word list.
    std::string core;
    for (const std::string& word : words) core += (core.empty() ? "" : " ") + word;
    for (std::size_t index = 0; index < kWrittenFormClassCount; ++index) {
      // The same text is used before and after the span: nothing at all, or one of two ordinary
      // words.
      for (std::string_view around : {"", "at", "tokens"}) {
        if (std::optional<std::string> written =
                convert_spoken_numbers(words, static_cast<WrittenFormClass>(index), around, around, core)) {
          EXPECT_FALSE(written->empty()) << trace;
        }
      }
    }
    for (ArticleAsOne allow_a : {ArticleAsOne::No, ArticleAsOne::Yes}) {
      std::optional<DecimalValue> value = parse_decimal_words(words, allow_a);
      if (!value) continue;
      // ASSERT rather than EXPECT, because the count goes straight into format_decimal below. The
      // upper bound of 36 is the largest number of fraction digits the reader accepts.
      ASSERT_GE(value->fraction_digits, 0) << trace;
      ASSERT_LE(value->fraction_digits, 36) << trace;
      // The untrimmed form is needed so that the number of fraction digits survives. For example,
      // mantissa 250 with 2 digits is written "2.50", where trimming would leave "2.5". The text
      // then passes through span_words, which must keep the sign, the commas and the point.
      const std::string written = format_decimal(value->mantissa, value->fraction_digits);
      const Words written_words = span_words(written);
      EXPECT_EQ(parse_decimal_words(written_words, ArticleAsOne::No), value) << trace << " written " << written;
      ++read_back;
    }
  }
  // The sequences must reach the readers' answers, not only their refusals.
  EXPECT_GT(read_back, 1000);
}

}  // namespace
}  // namespace murmlet
