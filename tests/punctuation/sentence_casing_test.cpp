#include "punctuation/sentence_casing.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "punctuation/punctuation_labels.h"
#include "support/model_fixtures.h"

namespace murmlet {
namespace {

SourceTokens tokens_of(const std::string& text) {
  const std::atomic<bool> stop{false};
  auto tokens = tokenize_for_punctuation(text, {}, stop);
  EXPECT_TRUE(tokens.has_value()) << text;
  return tokens ? std::move(*tokens) : SourceTokens{};
}

std::string rule_path(const std::string& text, Capitalise capitalise) {
  const std::atomic<bool> stop{false};
  SourceTokens tokens = tokens_of(text);
  auto result = apply_punctuation_labels(tokens, std::nullopt, stop, capitalise);
  EXPECT_TRUE(result.has_value()) << text;
  return result.value_or("");
}

struct CasingCase {
  std::string text;
  std::string capitalise_off;
  std::string capitalise_on;
};

TEST(SentenceCasing, FollowsTheSentenceEndsAfterTheRuleRepairs) {
  const CasingCase cases[] = {
      {"hello. world", "hello. world", "Hello. World"},
      {"i think i'm right", "i think i'm right", "I think I'm right"},
      {"so i\xE2\x80\x99ll go and i\xE2\x80\x99"
       "d stay",
       "so i\xE2\x80\x99ll go and i\xE2\x80\x99"
       "d stay",
       "So I\xE2\x80\x99ll go and I\xE2\x80\x99"
       "d stay"},
      // The lone period after a function word goes; the word after it loses its capital when it
      // is a common word and keeps it when it is a name.
      {"the. Cat sat", "the cat sat", "The cat sat"},
      {"the. Paris trip", "the Paris trip", "The Paris trip"},
      {"the. iPhone works", "the iPhone works", "The iPhone works"},
      {"the. NASA works", "the NASA works", "The NASA works"},
      // Smith is a common word, but written capitalised in mid-sentence it is a name.
      {"the. Smith", "the smith", "The smith"},
      {"the. Smith met Smith", "the Smith met Smith", "The Smith met Smith"},
      // Protected words keep their case.
      {"the. 'Cat' sat", "the 'Cat' sat", "The 'Cat' sat"},
      // No sentence end after these.
      {"J. Zorvath said", "J. Zorvath said", "J. Zorvath said"},
      {"see e.g. this", "see e.g. this", "See e.g. this"},
      {"x etc. and", "x etc. and", "X etc. and"},
      {"us vs. Them", "us vs. Them", "Us vs. Them"},
      // An upper-case form that would change the letters keeps the input's form.
      {"hi. \xEF\xAC\x81ne day", "hi. \xEF\xAC\x81ne day", "Hi. \xEF\xAC\x81ne day"},
      {"\xC3\x9F"
       "e ok",
       "\xC3\x9F"
       "e ok",
       "\xC3\x9F"
       "e ok"},
      {"hi. \xC3\xA9lan", "hi. \xC3\xA9lan", "Hi. \xC3\x89lan"},
      {"", "", ""},
      {"  ... ", "  ... ", "  ... "},
      // What lies before the first word and after the last stays, around the words that change.
      {"  hello.  world ", "  hello.  world ", "  Hello.  World "},
  };
  for (const CasingCase& c : cases) {
    EXPECT_EQ(rule_path(c.text, Capitalise::off), c.capitalise_off) << c.text;
    EXPECT_EQ(rule_path(c.text, Capitalise::on), c.capitalise_on) << c.text;
  }
}

struct EndCase {
  std::string text;
  std::size_t word;
  std::optional<PunctuationLabel> label;
  bool sentence_end;
};

TEST(SentenceCasing, TellsSentenceEndsFromAbbreviationsAndInitials) {
  const EndCase cases[] = {
      {"J. Zorvath said", 0, std::nullopt, false},
      {"J. The end", 0, std::nullopt, true},
      {"J. Smith said", 0, std::nullopt, true},
      {"J. Smith said Smith", 0, std::nullopt, false},
      {"J. Zorvath said", 0, PunctuationLabel::Period, true},
      {"J. Zorvath said", 0, PunctuationLabel::Question, true},
      {"J.R. The end", 1, std::nullopt, false},
      {"e.g. This", 1, std::nullopt, false},
      {"etc. And", 0, std::nullopt, false},
      {"vs. Them", 0, std::nullopt, false},
      {"I. Then", 0, std::nullopt, true},
      {"stop. Go", 0, std::nullopt, true},
      {"stop! go", 0, std::nullopt, true},
      {"stop? go", 0, std::nullopt, true},
      {"stop, go", 0, std::nullopt, false},
      {"J.", 0, std::nullopt, false},
  };
  for (const EndCase& c : cases) {
    SourceTokens tokens = tokens_of(c.text);
    EXPECT_EQ(is_sentence_end(tokens, c.word, gap_after_word(tokens, c.word), c.label), c.sentence_end) << c.text;
  }
}

TEST(SentenceCasing, FindsAbbreviationPeriods) {
  const std::pair<std::string, std::vector<bool>> cases[] = {
      {"e.g. this", {false, true, false}},
      {"i.e. that", {false, true, false}},
      {"VS. etc. ok", {true, true, false}},
      {"J. I. \xC3\x89. x", {true, false, true, false}},
      {"a. b", {false, false}},
      {"J, K", {false, false}},
  };
  for (const auto& [text, expected] : cases) {
    SourceTokens tokens = tokens_of(text);
    ASSERT_EQ(tokens.words.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(is_abbreviation_period(tokens, i), expected[i]) << text << " word " << i;
    }
  }
}

TEST(SentenceCasing, LabelsCapitaliseEvenWithCapitaliseOff) {
  const std::atomic<bool> stop{false};
  // The tokens point into their text, which must outlive them.
  const std::string text = "hello world";
  SourceTokens tokens = tokens_of(text);
  const std::vector<std::string> gaps = {". ", "."};
  const std::vector<PunctuationLabel> labels = {PunctuationLabel::Period, PunctuationLabel::Period};
  EXPECT_EQ(apply_sentence_casing(tokens, gaps, labels, stop, Capitalise::off), "Hello. World.");
  EXPECT_EQ(apply_sentence_casing(tokens, gaps, std::nullopt, stop, Capitalise::off), "hello. world.");
  std::atomic<bool> stopped{true};
  auto cancelled = apply_sentence_casing(tokens, gaps, labels, stopped, Capitalise::on);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), PunctuationErrorKind::Cancelled);
}

TEST(SentenceCasing, AsksForEachGapOnceInOrderAndReadsItBeforeTheNextIsAsked) {
  const std::atomic<bool> stop{false};
  const std::string text = "so i said hello world";
  SourceTokens tokens = tokens_of(text);
  const std::vector<std::string> gaps = {" ", " ", ". ", ", ", "?"};
  const std::vector<PunctuationLabel> labels = {PunctuationLabel::None, PunctuationLabel::None,
                                                PunctuationLabel::Period, PunctuationLabel::Comma,
                                                PunctuationLabel::Question};
  ASSERT_EQ(tokens.words.size(), gaps.size());
  // One buffer for every gap: a gap read after the next one was asked for would read the next.
  std::string buffer;
  std::vector<std::size_t> asked;
  const GapAfterWord gap_after = [&](std::size_t i) -> std::string_view {
    asked.push_back(i);
    buffer = gaps[i];
    return buffer;
  };
  EXPECT_EQ(apply_sentence_casing(tokens, gaps, labels, stop, Capitalise::off), "So I said. Hello, world?");
  EXPECT_EQ(apply_sentence_casing(tokens, gap_after, labels, stop, Capitalise::off), "So I said. Hello, world?");
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(EnglishWords, HoldsCommonWordsButNotNamesOrThePronoun) {
  for (std::string_view word : {"cat", "the", "smith", "don't", "don\xE2\x80\x99t", "abacus's", "a", "zucchinis"}) {
    EXPECT_TRUE(is_english_word(word)) << word;
  }
  for (std::string_view word : {"paris", "zorvath", "i", "Cat", "", "cat ", "dont'"}) {
    EXPECT_FALSE(is_english_word(word)) << word;
  }
}

TEST(EnglishWords, FindsEveryWordOfTheListAndNoOtherForm) {
  std::span<const std::string_view> words = english_words();
  for (std::string_view word : words) {
    ASSERT_TRUE(is_english_word(word)) << word;
    // Forms one letter longer or shorter are words exactly when the sorted list holds them.
    for (const std::string& other : {std::string(word) + "q", std::string(word.substr(0, word.size() - 1))}) {
      ASSERT_EQ(is_english_word(other), std::ranges::binary_search(words, std::string_view(other))) << other;
    }
  }
}

TEST(EnglishWords, IsSortedInByteOrderWithoutEmptyOrRepeatedEntries) {
  std::span<const std::string_view> words = english_words();
  ASSERT_FALSE(words.empty());
  for (std::size_t i = 0; i < words.size(); ++i) {
    ASSERT_FALSE(words[i].empty()) << i;
    ASSERT_LE(words[i].size(), 19u) << words[i];
    for (char c : words[i]) ASSERT_TRUE((c >= 'a' && c <= 'z') || c == '\'') << words[i];
    if (i > 0) {
      ASSERT_LT(words[i - 1], words[i]) << i;
    }
  }
  EXPECT_TRUE(english_words_text().ends_with("\n"));
}

// The list is cut from the system's word-list package at build time; a package update that
// changes it changes which capitalised words count as common, and shows up here for review.
TEST(EnglishWords, IsThePinnedCutOfTheWordListPackage) {
  EXPECT_EQ(english_words().size(), 50903u);
  EXPECT_EQ(testing::sha256_hex(english_words_text()),
            "3517e69f27183ecc546a873a8c62b73ddc4959d74ef307821594fb3528d47a76");
}

}  // namespace
}  // namespace murmlet
