/*
 * Checks that vocabulary suggestions reach both JSON writers with the same data: the first text
 * keeps the members in heard, written, reason order, the second sorts them by name.
 */
#include "ai/vocabulary_review.h"

#include <gtest/gtest.h>

#include "support/record_doors.h"

namespace murmlet {
namespace {

TEST(VocabularySuggestionsJson, WritesEachSuggestionAsHeardWrittenReasonOnBothDoors) {
  // An empty list must give an empty array on both doors, not null or empty text.
  EXPECT_EQ(testing::written_through_both_doors(vocabulary_suggestions_json({})), (testing::DoorTexts{"[]", "[]"}));
  const std::vector<VocabularySuggestion> suggestions = {
      {"grock", "Grok", "Supported model spelling found in a matching context."},
      {"nasa", "NASA", "Casing for a word in recent dictations."},
  };
  // Sorting moves reason ahead of written, so a renamed or added member changes both expected
  // texts.
  EXPECT_EQ(
      testing::written_through_both_doors(vocabulary_suggestions_json(suggestions)),
      (testing::DoorTexts{
          R"([{"heard":"grock","written":"Grok","reason":"Supported model spelling found in a matching context."},)"
          R"({"heard":"nasa","written":"NASA","reason":"Casing for a word in recent dictations."}])",
          R"([{"heard":"grock","reason":"Supported model spelling found in a matching context.","written":"Grok"},)"
          R"({"heard":"nasa","reason":"Casing for a word in recent dictations.","written":"NASA"}])",
      }));
}

}  // namespace
}  // namespace murmlet
