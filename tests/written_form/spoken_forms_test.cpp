/*
 * Pins down how number words in a classified span become written text, and when they must stay as
 * words. The first test is one table: each row's text is split by span_words and handed to
 * convert_spoken_numbers with its class and the text on both sides. The second calls the version
 * and ampersand helpers directly, then sends the known abbreviations back through the same
 * conversion. No state is carried from one row to the next, so a row can be added or moved freely
 * within its table.
 */
#include "written_form/spoken_forms.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "support/written_form_classes.h"

namespace murmlet {
namespace {

// One call and its expected result. The table fills the fields by position and three of them are
// plain strings, so a change in their order would still compile while swapping, say, core and
// before.
struct SpokenFormRow {
  // Chooses the grammar, so the same word can end differently: "five" is refused as a percentage
  // but becomes "5" as a measure standing before "gigabytes free".
  WrittenFormClass span_class;
  std::string core;  // as written; the words are its span words
  // Text to the left of the span. It can permit or forbid a conversion: "eighteen fifteen" becomes
  // "18:15" after "at" and is refused without it, while "twelve" is refused after "step".
  std::string before;
  // Text to the right of the span. "a billion" is written as "1 billion" before "tokens were
  // used", but stays in words before "people" or before nothing.
  std::string after;
  // Replaces the core alone and repeats neither neighbour: with "at" in before the result is
  // "18:15", with "at" inside the core it is "at 18:15". kNothing means that the span must be
  // refused, which is different from returning the words unchanged.
  std::optional<std::string> written;
};

using testing::kAmp;
using testing::kCardinal;
using testing::kDate;
using testing::kDecimal;
using testing::kMagnitude;
using testing::kMeasure;
using testing::kModel;
using testing::kMoney;
using testing::kNothing;
using testing::kOrdinal;
using testing::kPercent;
using testing::kTime;
using testing::kVersion;
using testing::kYear;

// Refusals matter here as much as conversions: many accepted phrases stand beside a close variant
// that must give kNothing, so that loosening a grammar makes a row fail.
TEST(SpokenForms, WritesEachClassByItsGrammar) {
  // Some rows fix arithmetic that is easy to break. Five cents after two thousand dollars must be
  // padded to "$2,000.05", and one hundred cents is refused because it does not fit two digits.
  // February 29 is accepted without a year, and for 2024 and 2000, but not for 2023 or 1900, since
  // a century year is a leap year only when 400 divides it. In times, "twelve oh five am" keeps
  // its zero as "12:05 AM".
  const SpokenFormRow rows[] = {
      // Cardinals keep single digits in words and refuse after "step" and "number".
      {kCardinal, "seven", "", "", kNothing},
      {kCardinal, "seventeen", "", "", "17"},
      {kCardinal, "twenty five", "", "", "25"},
      {kCardinal, "twelve thousand", "", "", "12,000"},
      {kCardinal, "a billion", "", "tokens were used", "1 billion"},
      {kCardinal, "a billion", "", "people", kNothing},
      {kCardinal, "a billion", "", "", kNothing},
      {kCardinal, "twelve", "step", "", kNothing},
      {kCardinal, "twelve", "the Number", "", kNothing},
      {kCardinal, "minus five", "", "", kNothing},
      {kCardinal, "five to twelve", "", "", "5 to 12"},
      {kCardinal, "one to five", "", "", kNothing},
      // Decimals need a point.
      {kDecimal, "three", "", "", kNothing},
      {kDecimal, "2.5", "", "", "2.5"},
      {kDecimal, "three point five", "", "", "3.5"},
      {kDecimal, "point five", "", "", "0.5"},
      {kDecimal, "one point five to two", "", "", "1.5 to 2"},
      // Money.
      {kMoney, "five dollars", "", "", "$5"},
      {kMoney, "five euros", "", "", "\u20AC5"},
      {kMoney, "one point five dollars", "", "", "$1.5"},
      {kMoney, "twenty dollars", "", "", "$20"},
      {kMoney, "two point five million dollars", "", "", "$2.5 million"},
      {kMoney, "one thousand dollars", "", "", "$1,000"},
      {kMoney, "a hundred dollars", "", "", "$100"},
      {kMoney, "five to ten dollars", "", "", "$5 to $10"},
      {kMoney, "five dollars to ten dollars", "", "", "$5 to $10"},
      {kMoney, "five dollars to ten euros", "", "", kNothing},
      {kMoney, "five to ten", "", "", kNothing},
      {kMoney, "five dollars and twenty five cents", "", "", "$5.25"},
      {kMoney, "two thousand dollars five cents", "", "", "$2,000.05"},
      {kMoney, "five point five dollars and ten cents", "", "", kNothing},
      {kMoney, "five dollars and one hundred cents", "", "", kNothing},
      {kMoney, "five dollars and", "", "", kNothing},
      {kMoney, "five dollars and cents", "", "", kNothing},
      {kMoney, "twenty bucks", "", "", "20 bucks"},
      {kMoney, "five pounds", "", "", kNothing},
      {kMoney, "fifty cents", "", "", "50 cents"},
      {kMoney, "five cents", "", "", "5 cents"},
      {kMoney, "five dollars euros", "", "", kNothing},
      // Percentages.
      {kPercent, "five percent", "", "", "5%"},
      {kPercent, "five to ten percent", "", "", "5 to 10%"},
      {kPercent, "five percent to ten percent", "", "", "5% to 10%"},
      {kPercent, "five to ten to twelve percent", "", "", kNothing},
      {kPercent, "percent", "", "", kNothing},
      {kPercent, "five", "", "", kNothing},
      // Magnitudes.
      {kMagnitude, "five k", "", "", "5K"},
      {kMagnitude, "two point five m", "", "", "2.5M"},
      {kMagnitude, "ten x", "", "", "10x"},
      {kMagnitude, "ten y", "", "", kNothing},
      // Years.
      {kYear, "nineteen eighty four", "", "", "1984"},
      {kYear, "two thousand", "", "", "2000"},
      {kYear, "nineteen five", "", "", kNothing},
      // Dates, month first and "the Nth of Month", with the month's days by the year.
      {kDate, "may fifth", "", "", "May 5"},
      {kDate, "May five", "", "", "May 5"},
      {kDate, "may fifth twenty twenty", "", "", "May 5, 2020"},
      {kDate, "the fifth of may", "", "", "the 5th of May"},
      {kDate, "twenty second of february twenty twenty four", "", "", "22nd of February, 2024"},
      {kDate, "february thirtieth", "", "", kNothing},
      {kDate, "february twenty ninth", "", "", "February 29"},
      {kDate, "february twenty ninth twenty twenty four", "", "", "February 29, 2024"},
      {kDate, "february twenty ninth twenty twenty three", "", "", kNothing},
      {kDate, "the twenty ninth of february nineteen hundred", "", "", kNothing},
      {kDate, "the twenty ninth of february two thousand", "", "", "the 29th of February, 2000"},
      {kDate, "fifth may", "", "", kNothing},
      {kDate, "may the fifth", "", "", kNothing},
      {kDate, "may", "", "", kNothing},
      {kDate, "may fifth june", "", "", kNothing},
      {kDate, "fifth in may", "", "", kNothing},
      {kDate, "april thirty first", "", "", kNothing},
      // Clock times, with or without "at".
      {kTime, "five pm", "", "", "5 PM"},
      {kTime, "five thirty p m", "", "", "5:30 PM"},
      {kTime, "twelve oh five am", "", "", "12:05 AM"},
      {kTime, "eighteen fifteen", "at", "", "18:15"},
      {kTime, "eighteen fifteen", "", "", kNothing},
      {kTime, "at eighteen fifteen", "", "", "at 18:15"},
      {kTime, "at five thirty pm", "", "", "at 5:30 PM"},
      {kTime, "thirteen thirty pm", "", "", kNothing},
      {kTime, "zero thirty am", "", "", kNothing},
      {kTime, "at five seventy", "", "", kNothing},
      {kTime, "at seven", "", "", kNothing},
      {kTime, "seven o'clock", "at", "", kNothing},
      {kTime, "twenty four ten", "at", "", kNothing},
      // Ordinals from ten up.
      {kOrdinal, "ninth", "", "", kNothing},
      {kOrdinal, "fifth", "", "", kNothing},
      {kOrdinal, "tenth", "", "", "10th"},
      {kOrdinal, "eleventh", "", "", "11th"},
      {kOrdinal, "twenty first", "", "", "21st"},
      {kOrdinal, "twenty third", "", "", "23rd"},
      {kOrdinal, "one hundred and second", "", "", "102nd"},
      // Measures: the unit inside the span keeps its written form; time units keep single digits
      // in words.
      {kMeasure, "twenty milliseconds", "", "", "20 milliseconds"},
      {kMeasure, "five ms", "", "", "5 ms"},
      {kMeasure, "five seconds", "", "", kNothing},
      {kMeasure, "twelve Seconds.", "", "", "12 Seconds"},
      {kMeasure, "five", "", "gigabytes free", "5"},
      {kMeasure, "five", "", "minutes", kNothing},
      {kMeasure, "fifteen", "", "minutes later", "15"},
      {kMeasure, "fifteen", "", "apples", kNothing},
      // Versions with each prefix.
      {kVersion, "v two point one", "", "", "v2.1"},
      {kVersion, "V two", "", "", "V2"},
      {kVersion, "v 2.1.3", "", "", "v2.1.3"},
      {kVersion, ".net eight", "", "", ".NET 8"},
      {kVersion, "python three twelve", "", "", "Python 3.12"},
      {kVersion, "python three", "", "", "Python 3"},
      {kVersion, "version twelve", "", "", "version 12"},
      {kVersion, "version two point one", "", "", "version 2.1"},
      {kVersion, "version one point oh five", "", "", "version 1.05"},
      {kVersion, "version twelve thousand", "", "", kNothing},
      {kVersion, "version two point", "", "", kNothing},
      {kVersion, "version three twelve", "", "", kNothing},
      {kVersion, "ruby three", "", "", kNothing},
      {kVersion, "python", "", "", kNothing},
      // Ampersand abbreviations.
      {kAmp, "q and a", "", "", "Q&A"},
      {kAmp, "r and d", "", "", "R&D"},
      {kAmp, "a t and t", "", "", "AT&T"},
      {kAmp, "x and y", "", "", kNothing},
      {kAmp, "r and d and e", "", "", kNothing},
      {kAmp, "rr and d", "", "", kNothing},
      // Model names have their own grammars.
      {kModel, "twelve", "", "", kNothing},
  };
  for (const SpokenFormRow& row : rows) {
    // The words are derived from the core by the same splitter for each row, so a row cannot hold
    // words that disagree with its text.
    SpanWordList words = span_words(row.core);
    // The core goes in twice, as split words and as written. The row "twelve Seconds." shows what
    // has to survive: "12 Seconds" keeps the capital letter but drops the full stop. EXPECT lets
    // the loop go on after a mismatch, and the message names the class and both neighbours because
    // the same core occurs in several rows.
    EXPECT_EQ(convert_spoken_numbers(words, row.span_class, row.before, row.after, row.core), row.written)
        << written_form_class_name(row.span_class) << " \"" << row.core << "\" before \"" << row.before << "\" after \""
        << row.after << "\"";
  }
  // An empty word list has no row in the table, so it is checked here: it must be refused rather
  // than give an empty string.
  EXPECT_EQ(convert_spoken_numbers(SpanWordList{}, kCardinal, "", "", ""), kNothing);
}

// Tests the two helpers without a span class around them, then checks that the list of
// abbreviations and the kAmp grammar agree.
TEST(SpokenForms, ReadsVersionComponentsAndJoinsAmpersandLetters) {
  struct Case {
    SpanWordList words;
    // Text rather than a number, because a leading zero counts: "oh five" must stay "05", as in
    // "version 1.05".
    std::optional<std::string> component;
  };
  // Single digits are strung together, so "one two" gives "12", the same as "twelve", while
  // "twenty one" is read as one number, "21". No words at all and an unknown word both give
  // kNothing.
  const Case cases[] = {
      {{"12"}, "12"}, {{"one", "two"}, "12"}, {{"oh", "five"}, "05"}, {{"twelve"}, "12"}, {{"twenty", "one"}, "21"},
      {{}, kNothing}, {{"banana"}, kNothing},
  };
  for (const Case& c : cases) EXPECT_EQ(version_component(c.words), c.component);
  // Several letters may stand before "and": they are joined without spaces and put in capitals,
  // and "and" becomes the ampersand.
  EXPECT_EQ(join_amp_letters(SpanWordList{"p", "b", "and", "j"}), "PB&J");
  // Taking the entries from the list itself means that a newly added abbreviation is tested
  // without a new row.
  for (std::string_view abbreviation : kAmpersandAbbreviations) {
    SpanWordList words;
    // Rebuilds the spoken words from the written form: "AT&T" becomes "a", "t", "and", "t". The
    // subtraction lowers ASCII capitals only, so an entry with a digit or a small letter would
    // turn into a wrong character here.
    for (char c : abbreviation) words.push_back(c == '&' ? "and" : std::string(1, static_cast<char>(c - 'A' + 'a')));
    // The round trip must end at the exact entry it started from, with empty neighbours, so the
    // conversion may not depend on context.
    EXPECT_EQ(convert_spoken_numbers(words, kAmp, "", "", ""), std::string(abbreviation));
  }
}

}  // namespace
}  // namespace murmlet
