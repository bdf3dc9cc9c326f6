/*
 * Checks the opposite direction, from written numbers to the many ways they can be said, along
 * with the word builders and list helpers for it. Both table tests pass their reading lists
 * through check_readings, which looks for repeats, required and forbidden readings and, where
 * given, the first reading or the exact list. The other tests compare results directly, including
 * the limit on how many combinations are kept. Order is part of the contract: several checks
 * depend on which reading comes first or which ones survive the limit.
 */
#include "written_form/verbalize.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace murmlet {
namespace {

using Strings = std::vector<std::string>;

// Compares whole readings, so "five dollar" is not found merely because "five dollars" is in the
// list.
bool holds(const ReadingList& readings, const std::string& reading) {
  return std::find(readings.begin(), readings.end(), reading) != readings.end();
}

// The readings in one line, for failure messages.
std::string shown(const ReadingList& readings) {
  // The brackets keep neighbouring readings apart and make an empty reading visible as "[]",
  // whereas an empty list gives no text at all.
  std::string text;
  for (const std::string& reading : readings) text += "[" + reading + "]";
  return text;
}

// A set folds equal strings into one, so its size falls below the list's as soon as one reading
// occurs twice.
bool free_of_repeats(const ReadingList& readings) {
  return std::set<std::string>(readings.begin(), readings.end()).size() == readings.size();
}

// One row of expectations on a reading list: the first reading, readings it must hold, texts no
// reading may contain, and the whole list when it is known exactly.
struct ReadingCase {
  std::string input;
  // Left as {} it is unset, and the first reading is then not checked.
  std::optional<std::string> begins_with;
  // Each entry must equal a complete reading; their order and further readings do not matter.
  Strings contains;
  // Each entry is searched for inside the readings, so a fragment such as "oh" rules out every
  // reading that contains it, even within a longer word.
  Strings does_not_contain;
  // {} and Strings{} differ here: {} leaves the optional unset and skips the comparison, while
  // Strings{} demands that the list be empty.
  std::optional<Strings> equals;
};

void check_readings(const ReadingCase& c, const ReadingList& readings) {
  // Adds the input and all its readings to each failure reported until the function returns, since
  // the checks below do not name the row themselves.
  SCOPED_TRACE(c.input + " -> " + shown(readings));
  EXPECT_TRUE(free_of_repeats(readings));
  if (c.begins_with) {
    // front() on an empty list is undefined, so this must stop first. ASSERT returns from this
    // function only: the remaining checks of the row are skipped, and the caller goes on with the
    // next row.
    ASSERT_FALSE(readings.empty());
    EXPECT_EQ(readings.front(), *c.begins_with);
  }
  for (const std::string& reading : c.contains) EXPECT_TRUE(holds(readings, reading)) << "missing: " << reading;
  // An empty reading list passes this loop, so a row needs another expectation to prove that
  // readings exist at all.
  for (const std::string& part : c.does_not_contain) {
    for (const std::string& reading : readings) {
      EXPECT_EQ(reading.find(part), std::string::npos) << "unexpected: " << reading;
    }
  }
  if (c.equals) {
    // Vector equality also fixes the order, so such a row fails when two readings change places.
    EXPECT_EQ(readings, *c.equals);
  }
}

TEST(VerbalizeNumberToken, SaysCardinalsYearsThousandsPointsAndSigns) {
  // A token that is not a plain number, such as "1.2.3", "12a" or ".5", must give an empty list.
  // For "0.05" the fragment "point five" is forbidden, because dropping the zero would say 0.5
  // instead.
  const ReadingCase cases[] = {
      {"1,905",
       "one thousand nine hundred five",
       {"nineteen oh five", "nineteen o five", "one point nine zero five thousand",
        "one thousand nine hundred and five", "a thousand nine hundred five", "1905"},
       {},
       {}},
      {"2000", "two thousand", {"twenty hundred", "2000"}, {"point"}, {}},
      {"1500", "one thousand five hundred", {"one point five thousand", "fifteen hundred", "1.5 thousand"}, {}, {}},
      {"1984", {}, {"nineteen eighty four", "one point nine eight four thousand"}, {"nineteen oh"}, {}},
      {"0.5", {}, {}, {}, Strings{"zero point five", "point five", "0.5"}},
      {"0.05",
       "zero point zero five",
       {"point zero five", "oh point oh five", "point oh five", "o point o five", "point o five", "0.05"},
       {"point five"},
       {}},
      {"1.25", "one point two five", {"one point twenty five"}, {}, {}},
      {"0.25", {}, {"point two five", "point twenty five", "zero point twenty five"}, {"oh"}, {}},
      {"-3", {}, {}, {}, Strings{"minus three", "negative three", "-3"}},
      {"105", "one hundred five", {"a hundred five", "one hundred and five", "a hundred and five", "105"}, {}, {}},
      {"100", "one hundred", {"a hundred", "100"}, {"hundred and"}, {}},
      {"+7", "seven", {"+7"}, {}, {}},
      {".5", {}, {}, {}, Strings{}},
      {"1.x", {}, {}, {}, Strings{}},
      {"1.2.3", {}, {}, {}, Strings{}},
      {"--", {}, {}, {}, Strings{}},
      {"12a", {}, {}, {}, Strings{}},
      {"", {}, {}, {}, Strings{}},
  };
  for (const ReadingCase& c : cases) check_readings(c, verbalize_number_token(c.input));
}

TEST(VerbalizeWrittenNumbers, ReadsEachWrittenClassBack) {
  // Unlike the token function, text that is not understood comes back as its only reading:
  // "hello", "21th", and a range of two currencies such as "$5 to €10". The same holds for a
  // version number too large for NumberValue. Cents are padded before they are said, so "$5.5"
  // gives "fifty cents". "5% to 10%" must not yield "five to ten percent", which is a reading of
  // "5 to 10%".
  const ReadingCase cases[] = {
      {"$5.25",
       "five point two five dollar",
       {"five point twenty five dollars", "five dollars and twenty five cents", "five dollar twenty five cents",
        "five dollars and twenty five cent"},
       {},
       {}},
      {"$5.5", {}, {"five point five dollars", "five dollars and fifty cents", "five dollar fifty cents"}, {}, {}},
      {"€3", {}, {}, {}, Strings{"three euro", "three euros", "3 euro", "3 euros"}},
      {"$2 million", {}, {"two million dollars"}, {"cent"}, {}},
      {"50%", {}, {"fifty percent", "50 percent"}, {}, {}},
      {"5K", {}, {}, {}, Strings{"five K", "5 K"}},
      {"5:05 PM", {}, {"five oh five PM", "five o five PM", "five five PM", "five 5 PM"}, {}, {}},
      {"5:30 PM", {}, {"five thirty PM", "five 30 PM"}, {"oh"}, {}},
      {"at 7:00", {}, {"at seven zero", "at seven oh zero", "at seven 0"}, {}, {}},
      {"5 PM", {}, {}, {}, Strings{"five PM", "5 PM"}},
      {"May 5, 2020", {}, {"May fifth two thousand twenty", "May five twenty twenty", "May 5 2020"}, {}, {}},
      {"May 5", {}, {}, {}, Strings{"May fifth", "May five", "May 5"}},
      {"the 5th of May", {}, {}, {}, Strings{"the fifth of May"}},
      {"21st of March, 2020", {}, {"twenty first of March twenty twenty"}, {"the"}, {}},
      {"5th of Maybe", {}, {}, {}, Strings{"5th of Maybe"}},
      {"Python 3.12",
       "Python three point twelve",
       {"Python three twelve", "Python 3.12", "Python three point one two", "Python 3 point 12"},
       {},
       {}},
      {"v2.0", "v two point zero", {"v 2 point 0", "v 2.0"}, {"two zero"}, {}},
      {"version 99999999999999999999999999999999999999999",
       {},
       {},
       {},
       Strings{"version 99999999999999999999999999999999999999999"}},
      {"21st", {}, {}, {}, Strings{"twenty first", "21st"}},
      {"21th", {}, {}, {}, Strings{"21th"}},
      {"$5 to $10", {}, {"five dollars to ten dollars", "five to ten dollars", "5 to 10 dollars"}, {}, {}},
      {"$5 to $10 million", {}, {"five to ten million dollars"}, {"five dollars to"}, {}},
      {"5% to 10%", {}, {"five percent to ten percent"}, {"five to ten percent"}, {}},
      {"5 to 10%", {}, {"five to ten percent", "five to ten percent"}, {}, {}},
      {"5,000 to 10,000", {}, {"five thousand to ten thousand", "five to ten thousand", "5 to 10 thousand"}, {}, {}},
      {"$5 to €10", {}, {}, {}, Strings{"$5 to €10"}},
      {"20 milliseconds", {}, {}, {}, Strings{"twenty milliseconds", "20 milliseconds"}},
      {"3 million users", {}, {"three million users"}, {}, {}},
      {"R&D", {}, {}, {}, Strings{"R and D"}},
      {"AT&T", {}, {}, {}, Strings{"A T and T"}},
      {"Q&A", {}, {}, {}, Strings{"Q and A"}},
      {"hello", {}, {}, {}, Strings{"hello"}},
      {"5", {}, {}, {}, Strings{"five", "5"}},
      {"", {}, {}, {}, Strings{}},
  };
  for (const ReadingCase& c : cases) check_readings(c, verbalize_written_numbers(c.input));
}

// Cardinals are said here without "and". Ordinals change the last word only, so 2024 ends in
// "twenty fourth" and keeps the rest. Past a trillion the scale words are stacked: 10^15 is "one
// thousand trillion".
TEST(NumberWords, SaysCardinalsAndOrdinals) {
  struct Case {
    NumberValue n;
    std::string cardinal;
    std::string ordinal;
  };
  const Case cases[] = {
      {0, "zero", "zeroth"},
      {12, "twelve", "twelfth"},
      {21, "twenty one", "twenty first"},
      {40, "forty", "fortieth"},
      {100, "one hundred", "one hundredth"},
      {105, "one hundred five", "one hundred fifth"},
      {1000, "one thousand", "one thousandth"},
      {2024, "two thousand twenty four", "two thousand twenty fourth"},
      {1'200'000, "one million two hundred thousand", "one million two hundred thousandth"},
      {1'000'000'000'000, "one trillion", "one trillionth"},
      {NumberValue(1'000'000'000'000'000), "one thousand trillion", "one thousand trillionth"},
      {-12, "minus twelve", "minus twelfth"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_to_words(c.n), c.cardinal);
    EXPECT_EQ(ordinal_words(c.n), c.ordinal);
  }
}

TEST(NumberWords, SaysTheMostNegativeValue) {
  // -2^127 has no positive counterpart; it is said as 2^127 - 1 with its last digit one higher.
  constexpr NumberValue kMost = ~(static_cast<NumberValue>(1) << 127);
  // Built from the largest value because writing 2^127 and negating it would overflow on the way.
  constexpr NumberValue kLeast = -kMost - 1;
  std::string highest = number_to_words(kMost);
  // These two assertions guard the splice below, which is only right if the text really ends in
  // the word "seven".
  ASSERT_TRUE(highest.starts_with("one hundred seventy trillion"));
  ASSERT_TRUE(highest.ends_with(" seven hundred twenty seven"));
  // 2^127 - 1 ends in 727 and 2^127 in 728, so cutting the final "seven" and adding "eight" gives
  // the words for the larger number, and "minus" goes in front.
  std::string expected = "minus " + highest.substr(0, highest.size() - std::string("seven").size()) + "eight";
  EXPECT_EQ(number_to_words(kLeast), expected);
}

TEST(AHundredVariant, SaysOnlyALeadingOneBeforeHundredOrAScaleWithA) {
  // Only the first word may change, and only if a complete scale word follows. "one thousand one
  // hundred" therefore keeps its second "one", "twenty one hundred" does not begin with "one", and
  // "one hundreds" and "one point five thousand" have a different second word.
  const std::pair<std::string, std::string> cases[] = {
      {"one hundred five", "a hundred five"},
      {"one thousand one hundred", "a thousand one hundred"},
      {"one million", "a million"},
      {"one trillion two", "a trillion two"},
      {"one hundreds", "one hundreds"},
      {"twenty one hundred", "twenty one hundred"},
      {"one point five thousand", "one point five thousand"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(a_hundred_variant(text), expected) << text;
}

TEST(CombineAlternatives, PairsInOrderLeavesOutEmptySidesAndRemovesRepeats) {
  // With nothing to combine there is exactly one result, the empty reading, and not an empty list.
  EXPECT_EQ(combine_alternatives({}), (ReadingList{""}));
  EXPECT_EQ(combine_alternatives({{"a", "b"}, {"x", "y"}}), (ReadingList{"a x", "a y", "b x", "b y"}));
  // The four pairs are "a", "a a", "" and "a" again. An empty side adds no space, and the last
  // pair is dropped as a repeat of the first.
  EXPECT_EQ(combine_alternatives({{"a", ""}, {"", "a"}}), (ReadingList{"a", "a a", ""}));
  // A position without alternatives leaves no complete pair, so the whole result is empty, unlike
  // a position that holds an empty string.
  EXPECT_EQ(combine_alternatives({{"a"}, {}}), ReadingList{});
  EXPECT_EQ(dedup_keep_first({"b", "a", "b", "c", "a"}), (ReadingList{"b", "a", "c"}));
}

TEST(CombineAlternatives, StopsEachStepAt512) {
  ReadingList thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("w" + std::to_string(i));
  ReadingList combined = combine_alternatives({thirty, thirty, {"x", "y"}});
  // Stops the test before front(), back() and the index are used on a list of the wrong size.
  ASSERT_EQ(combined.size(), 512u);
  // The first step keeps the first 512 pairs (w0 w0 … w17 w1); the second the first 256 of them.
  EXPECT_EQ(combined.front(), "w0 w0 x");
  EXPECT_EQ(combined[1], "w0 w0 y");
  // Index 255 is the last pair used in the second step, and 255 = 8 * 30 + 15 gives w8 w15; its
  // second alternative, "y", takes the last of the 512 places.
  EXPECT_EQ(combined.back(), "w8 w15 y");
  EXPECT_TRUE(free_of_repeats(combined));

  // A money amount whose cents combination passes 512: every whole reading times two currency
  // words, "and" or not, two cent readings and two cent words. Only the first 32 whole readings
  // reach the capped last step.
  ReadingList whole = verbalize_number_token("-105,105");
  // Each whole reading yields 2 * 2 * 2 * 2 = 16 amounts, and 512 / 16 = 32. More than 32 whole
  // readings are needed for the limit to cut anything, which also makes the indexes 31 and 32
  // below valid.
  ASSERT_GT(whole.size() * 16, 512u);
  ReadingList amount = verbalize_written_numbers("$-105,105.05");
  // The total may pass 512 because the limit applies to a combination, not to the finished amount,
  // which also holds decimal readings such as the first one.
  EXPECT_GT(amount.size(), 512u);
  EXPECT_LE(amount.size(), 2u * 512u);
  EXPECT_TRUE(free_of_repeats(amount));
  EXPECT_EQ(amount.front(), "minus one hundred five thousand one hundred five point zero five dollar");
  EXPECT_TRUE(holds(amount, whole[0] + " dollars and five cents"));
  // Index 31 is the last whole reading that fits, taking places 497 to 512; index 32 would begin
  // at place 513 and must be absent.
  EXPECT_TRUE(holds(amount, whole[31] + " dollars and 5 cents"));
  EXPECT_FALSE(holds(amount, whole[32] + " dollar five cent"));
  // The digit form survives as a decimal amount, but its version with separate cents falls beyond
  // the 32 whole readings that are kept.
  EXPECT_TRUE(holds(amount, "-105105.05 dollars"));
  EXPECT_FALSE(holds(amount, "-105105 dollars and 5 cents"));
}

}  // namespace
}  // namespace murmlet
