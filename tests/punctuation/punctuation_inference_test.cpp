#include "punctuation/punctuation_inference.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace murmlet {
namespace {

using Label = PunctuationLabel;

TEST(PunctuationWindows, OverlapByWindowLessHopAndReachTheLastWord) {
  struct Case {
    std::size_t words, window, hop;
    std::vector<PunctuationWindow> windows;
  };
  const Case cases[] = {
      {7, 4, 2, {{0, 4}, {2, 6}, {4, 7}}},
      {8, 4, 2, {{0, 4}, {2, 6}, {4, 8}}},
      {6, 3, 3, {{0, 3}, {3, 6}}},
      {7, 3, 3, {{0, 3}, {3, 6}, {6, 7}}},
      {3, 64, 32, {{0, 3}}},
      {4, 4, 1, {{0, 4}}},
      {5, 4, 1, {{0, 4}, {1, 5}}},
      {1, 1, 1, {{0, 1}}},
      {0, 4, 2, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.words << " words, W " << test.window << ", H " << test.hop);
    EXPECT_EQ(plan_punctuation_windows(test.words, test.window, test.hop), test.windows);
  }
}

// Each window labels its words with its own label, so the result shows which window each word's
// result came from.
TEST(PunctuationWindows, EachWordKeepsTheWindowWhereItSitsFarthestFromAnEdge) {
  struct Case {
    std::size_t words, window, hop;
    std::vector<std::size_t> source;  // the window each word's result comes from
  };
  const Case cases[] = {
      // Word 2: distance 1 in [0, 4), 0 in [2, 6). Word 3: 1 in [2, 6), 0 in [0, 4). Word 4: 1 in [2, 6), 0
      // in [4, 7). Word 5: 1 in [4, 7) beats 0.
      {7, 4, 2, {0, 0, 0, 1, 1, 2, 2}},
      {6, 3, 3, {0, 0, 0, 1, 1, 1}},
      // Equal distances keep the earlier window: word 2 is at distance 1 in [0, 4) and in [1, 5).
      {5, 4, 1, {0, 0, 0, 1, 1}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.words << " words, W " << test.window << ", H " << test.hop);
    const auto windows = plan_punctuation_windows(test.words, test.window, test.hop);
    std::vector<PunctuationWordResult> results(test.words);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      const std::vector<Label> labels(windows[w].end - windows[w].start, static_cast<Label>(w));
      const std::vector<WrittenFormTag> tags(labels.size(), WrittenFormBegin{static_cast<WrittenFormClass>(w)});
      merge_punctuation_window(results, windows[w], labels, tags);
    }
    for (std::size_t i = 0; i < test.words; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(results[i].assigned);
      EXPECT_EQ(results[i].label, static_cast<Label>(test.source[i]));
      EXPECT_EQ(results[i].tag, WrittenFormTag(WrittenFormBegin{static_cast<WrittenFormClass>(test.source[i])}));
    }
  }
  // Without tags no word gets one.
  std::vector<PunctuationWordResult> results(2);
  merge_punctuation_window(results, {0, 2}, std::vector<Label>{Label::Comma, Label::Period}, {});
  EXPECT_EQ(results[1].label, Label::Period);
  EXPECT_FALSE(results[1].tag.has_value());
}

TEST(PunctuationWindows, TheHighestScoreWinsAndTiesGoToTheLowerClass) {
  struct Case {
    std::vector<float> scores;
    std::size_t best;
  };
  const Case cases[] = {
      {{0.1f, 0.9f, 0.3f}, 1},
      {{2, 2, 1}, 0},
      {{1, 3, 3}, 1},
      {{-5, -1, -1, -7}, 1},
      {{4}, 0},
      // The two zeros are equal scores, in short and long rows.
      {{-0.0f, 0.0f}, 0},
      {{-1, -2, -3, -4, -5, -6, -7, -8, 0.0f, -0.0f, -1}, 8},
      {{-1, -2, -3, -4, -5, -6, -7, -8, -0.0f, 0.0f, -1}, 8},
      // A NaN, which the output checks refuse first, compares greater than nothing and less than
      // nothing: a place in the row all the same.
      {{std::nanf(""), 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {{1, 2, 3, std::nanf(""), 9, 5, 6, 7, 8, 0}, 4},
  };
  for (const Case& test : cases) EXPECT_EQ(best_punctuation_class(test.scores), test.best);
  // Rows of every length up to two span tables' worth, of few distinct scores so that ties come
  // everywhere: the first of the highest, whichever the position.
  std::uint32_t state = 7;
  for (std::size_t size = 1; size <= 80; ++size) {
    for (int row = 0; row < 20; ++row) {
      std::vector<float> scores(size);
      for (float& score : scores) {
        state = state * 1664525U + 1013904223U;
        score = static_cast<float>(state >> 29) - 3.0f;
      }
      const auto first_highest = static_cast<std::size_t>(std::ranges::max_element(scores) - scores.begin());
      ASSERT_EQ(best_punctuation_class(scores), first_highest) << size << " " << row;
    }
  }
}

TEST(PunctuationWindows, TheInputHoldsClsWordsCuesAndSepWithinItsLimit) {
  PunctuationWordEncodings words;
  for (const auto& [own, cue] :
       {std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>{{10, 11}, {}}, {{12}, {13}}, {{14}, {15}}}) {
    words.add(own, cue);
  }
  auto input = build_punctuation_window_input(words, {0, 3}, 1, 2);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->ids, (std::vector<std::int64_t>{1, 10, 11, 12, 13, 14, 15, 2}));
  EXPECT_EQ(input->positions, (std::vector<std::size_t>{2, 3, 5}));
  auto tail = build_punctuation_window_input(words, {1, 3}, 1, 2);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->positions, (std::vector<std::size_t>{1, 3}));

  // 4,095 ids before SEP fit; 4,096 do not.
  for (const auto& [own, fits] : {std::pair{4'094U, true}, std::pair{4'095U, false}}) {
    PunctuationWordEncodings long_word;
    long_word.add(std::vector<std::uint32_t>(own, 7), {});
    auto built = build_punctuation_window_input(long_word, {0, 1}, 1, 2);
    EXPECT_EQ(built.has_value(), fits) << own;
    if (built) {
      EXPECT_EQ(built->ids.size(), kPunctuationMaxInputIds);
    } else {
      EXPECT_EQ(built.error(), PunctuationErrorKind::Tokenizer);
    }
  }
}

}  // namespace
}  // namespace murmlet
