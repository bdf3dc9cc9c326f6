/*
 * Table-driven GoogleTest checks for how spoken self-corrections and stutters are picked out of
 * dictated text. Rows are split into words first, and the code under test then answers in word
 * indexes or in one removal mark per word. Numeric corrections are tested in two stages: detection
 * reports corrections even inside addresses, and marking drops those that touch a preserved span.
 * The later tests cover repeated function words and the window of words that counts as a spoken
 * address.
 */
#include "cleanup/targeted_rules.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/cleanup_rules.h"
#include "cleanup/source_words.h"
#include "structured_clean/address_edits.h"

namespace murmlet::cleanup {
namespace {

TEST(TargetedRules, FindExplicitNumericCorrections) {
  struct Case {
    std::string text;
    // Word indexes, not byte offsets: start of the wrong number, start of the replacement, and one
    // past the replacement. In "twenty five, sorry, thirty" that is 0, 3, 4, so words 0 to 2 are
    // the part to drop.
    std::vector<NumericCorrection> found;
  };
  // Near misses sit beside accepted rows to pin the limits. Commas are needed on both sides of the
  // cue, a line break or extra punctuation between the parts rejects the match, and a twelve-digit
  // number passes where thirteen digits do not.
  const Case cases[] = {
      {"five, no, six", {{0, 2, 3}}},
      {"twenty five, sorry, thirty", {{0, 3, 4}}},
      {"5, actually, 6", {{0, 2, 3}}},
      {"five, or rather, six", {{0, 3, 4}}},
      {"twenty, no, thirty five apples", {{0, 2, 4}}},
      {"meet at five, no, six tomorrow", {{2, 4, 5}}},
      {"five no six", {}},
      {"five, no six", {}},
      {"between five, no, six", {}},
      {"one two, no, three", {}},
      {"five, no, six hundred", {}},
      {"five, no, six, seven", {}},
      {"five,\nno, six", {}},
      {"five,! no, six", {}},
      {"`x five, no, six y`", {}},
      {"(five, no, six", {}},
      {"five, no, lots", {}},
      {"it is 1234567890123, no, 5", {}},
      {"it is 123456789012, no, 5", {{2, 4, 5}}},
      {"five, no", {}},
      {"no, six", {}},
      {"five, no, six. seven, sorry, eight", {{0, 2, 3}, {3, 5, 6}}},
      // Found here; the marking skips them (below).
      {"my email is five, no, six at example dot com", {{3, 5, 6}}},
      {"maybe email me at ann five, no, six at example dot com", {{5, 7, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = split_source_words(c.text).value();
    auto found = find_explicit_numeric_corrections(c.text, words, {});
    // ASSERT leaves the test here, so the dereference below never touches an empty result.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.found);
  }
}

TEST(TargetedRules, NumericCorrectionsNearAddressesAreNotMarked) {
  struct Case {
    // Several rows share one text, so the trace needs a separate name to tell them apart.
    std::string name;
    std::string text;
    std::optional<std::vector<PreservedSpan>> spans;  // none: the text's own preserved spans
    bool marked;
  };
  const std::string meet = "meet at five, no, six tomorrow";  // five, at 8; six ends at 21
  // Spans are half-open byte ranges. The correction covers bytes 8 to 21, so {0, 8} and {21, 30}
  // merely touch it and leave it markable, while {20, 25} shares byte 20 and blocks it.
  const Case cases[] = {
      {"a plain correction", meet, std::nullopt, true},
      {"a span over the correction", meet, std::vector<PreservedSpan>{{18, 21}}, false},
      {"a span that ends where the correction starts", meet, std::vector<PreservedSpan>{{0, 8}}, true},
      {"a span that starts where the correction ends", meet, std::vector<PreservedSpan>{{21, 30}}, true},
      {"a span over its end", meet, std::vector<PreservedSpan>{{20, 25}}, false},
      {"inside a spoken address", "my email is five, no, six at example dot com", std::nullopt, false},
      {"inside a hedged address", "maybe email me at ann five, no, six at example dot com", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = split_source_words(c.text).value();
    auto spans = c.spans ? *c.spans : find_preserved_address_spans(c.text, InterruptCheck{}).value();
    RemovalMarks marks(words.size());
    ASSERT_TRUE(mark_numeric_corrections(c.text, words, spans, marks, {}).has_value());
    // Two marks are "five" and "no"; the replacement "six" must stay. Counting by rule name also
    // catches a mark set under the wrong rule.
    EXPECT_EQ(std::ranges::count(marks, std::optional<std::string_view>(kNumericCorrectionRule)), c.marked ? 2 : 0);
  }
}

TEST(TargetedRules, FunctionWordRepetitions) {
  struct Case {
    std::string text;
    std::vector<bool> marked;
  };
  // The earlier copy is marked and the last one kept, so "the the the cat" loses words 0 and 1. A
  // repetition with nothing after it stays, as does one inside a spoken address: "visit" blocks
  // the marking until a full stop cuts it off.
  const Case cases[] = {
      {"in the in the box", {true, true, false, false, false}},
      {"The the cat", {true, false, false}},
      {"so The the cat", {false, false, false, false}},
      {"the the", {false, false}},
      {"the, the cat", {false, false, false}},
      {"the  \tthe cat", {true, false, false}},
      {"the\nthe cat", {false, false, false}},
      {"of the of a box", {false, false, false, false, false}},
      {"into the into the box", {false, false, false, false, false}},
      {"the the the cat", {true, true, false, false}},
      {"visit the the site dot com", {false, false, false, false, false, false}},
      {"visit. the the site dot com", {false, true, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = split_source_words(c.text).value();
    RemovalMarks marks(words.size());
    ASSERT_TRUE(mark_function_word_repetitions(c.text, words, marks, {}).has_value());
    // Reduced to one flag per word, so the comparison checks positions and length but not which
    // rule set the mark.
    std::vector<bool> marked;
    for (const auto& mark : marks) marked.push_back(mark.has_value());
    EXPECT_EQ(marked, c.marked);
  }
}

TEST(TargetedRules, SpokenAddressContext) {
  struct Case {
    std::string text;
    // Half-open range of word indexes for the candidate. The announcement is sought before first
    // and the continuation from end onward, which may equal the word count, as in "email ann".
    std::size_t first, end;
    bool inside;
  };
  const Case cases[] = {
      {"email ann at example", 1, 2, true},
      {"email ann example ok", 1, 2, false},                      // nothing continues it
      {"ann at example", 0, 1, false},                            // nothing announces it
      {"email. ann at example", 1, 2, false},                     // a sentence break after the announcement
      {"email ann. at example", 1, 2, false},                     // a sentence break before the continuation
      {"email one two three four five six ann at", 7, 8, false},  // seven words back
      {"email one two three four five ann at", 6, 7, true},       // six words back
      {"email ann", 1, 2, false},                                 // past the last word
      {"email ann b c d e f g h i j k l m at", 1, 2, false},      // the continuation is the thirteenth word
      {"email ann b c d e f g h i j k l at", 1, 2, true},         // the twelfth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = split_source_words(c.text).value();
    // Must stay parallel to words, since both are addressed by the same indexes.
    std::vector<std::string> lowered;
    for (const SourceWord& w : words) lowered.push_back(lowercase_core(c.text, w));
    EXPECT_EQ(in_spoken_address_context(c.text, words, lowered, c.first, c.end), c.inside);
  }
}

}  // namespace
}  // namespace murmlet::cleanup
