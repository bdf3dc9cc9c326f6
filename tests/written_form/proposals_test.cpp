#include "written_form/proposals.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "punctuation/punctuation_words.h"
#include "support/written_form_classes.h"

namespace murmlet {
namespace {

using testing::kCardinal;
using testing::kDate;
using testing::kMeasure;
using testing::kModel;
using testing::kMoney;
using testing::kOrdinal;
using testing::kTime;
using testing::kVersion;

std::vector<std::string_view> word_views_of(const std::string& text) {
  std::vector<std::string_view> words;
  PatternMatches matches = word_matches(text);
  while (std::optional<ByteRange> word = next_match(matches)) {
    words.push_back(std::string_view(text).substr(word->start, word->end - word->start));
  }
  return words;
}

std::string spoken_version(int components) {
  std::string text = "v one";
  for (int i = 1; i < components; ++i) text += " point one";
  return text + " apples";
}

struct ProposalCase {
  std::string text;
  std::vector<WrittenFormProposal> proposals;
};

TEST(WrittenFormProposals, ChooseTheLongestSpanThatConvertsAndHonourTheSkips) {
  const ProposalCase cases[] = {
      // The longest span is tried first; "twenty five apples" does not convert.
      {"i bought twenty five apples", {{2, 4, kCardinal}}},
      // The cents belong to the amount: "five dollars" alone is never proposed.
      {"it costs five dollars and ten cents", {{2, 7, kMoney}}},
      // An amount with cents that does not convert as a whole keeps every span out of it.
      {"it was five point five dollars and ten cents", {}},
      {"meet me at three thirty", {{3, 5, kTime}}},
      {"on March fifth", {{1, 3, kDate}}},
      {"a third of the cake", {}},
      {"a tenth of the cake", {}},
      {"the tenth of the cake", {{1, 2, kOrdinal}}},
      {"we were on cloud nine", {}},
      {"at the eleventh hour", {}},
      {"the eleventh day", {{1, 2, kOrdinal}}},
      {"the fourth of july", {}},
      {"the fourth of may", {{0, 4, kDate}}},
      {"codex c l i is fast", {{0, 4, kModel}}},
      {"the museum codex c l i", {}},
      {"the codex c l i in the old museum", {}},
      // No number starts at "hundred", "thousand" or "and", nor after a number or a vague word.
      {"hundred twenty five", {}},
      {"thousand twelve", {}},
      {"and twelve", {{1, 2, kCardinal}}},
      {"few twenty five", {}},
      {"we saw many twenty five year olds", {}},
      {"we saw twenty five year olds", {{2, 5, kMeasure}}},
      {"twelve gigs at the venue", {{0, 1, kCardinal}}},
      {"twelve gigs of memory", {{0, 2, kMeasure}}},
      {"two oh three", {}},
      {"try oh three today", {{1, 3, kModel}}},
      // A span never ends inside a range: "thirty" alone would convert.
      {"five to ten miles", {{0, 3, kCardinal}}},
      {"thirty to twenty thousand people", {}},
      {"thirty people", {{0, 1, kCardinal}}},
      // 28 words at most: the version of 28 words is proposed, one of 30 words has no shorter cut.
      {spoken_version(14), {{0, 28, kVersion}}},
      {spoken_version(15), {}},
      // 2,048 bytes at most.
      {std::string(2046, '0') + "12 apples", {{0, 1, kCardinal}}},
      {std::string(2047, '0') + "12 apples", {}},
      {"", {}},
  };
  for (const ProposalCase& c : cases) {
    std::vector<std::string_view> words = word_views_of(c.text);
    EXPECT_EQ(build_written_form_proposals(words), c.proposals) << c.text.substr(0, 80);
  }
}

TEST(WrittenFormProposals, DomainPatternFindsDomainLikePieces) {
  const DomainPattern& pattern = domain_pattern();
  for (std::string_view piece : {"notes.md", "main.rs", "Example.COM", "(see my-site.io)", "a.py,"}) {
    EXPECT_TRUE(domain_pattern_finds(pattern, piece)) << piece;
  }
  for (std::string_view piece : {"notes", "file.txt", "version.mdx", "3.5", ""}) {
    EXPECT_FALSE(domain_pattern_finds(pattern, piece)) << piece;
  }
}

}  // namespace
}  // namespace murmlet
