/*
 * Checks how marks are placed between words, first on a table of fixed sentences and then on
 * random texts. In both, a text is tokenized and the tokens go to the placing step with either one
 * label per word or no labels, which selects the rule path. The table compares the exact output,
 * while the random rounds check only what must hold for whatever labels are drawn. A stop flag
 * goes into both steps, and a separate test covers the errors for a wrong label count and for a
 * raised flag.
 */
#include "punctuation/punctuation_labels.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace murmlet {
namespace {

using L = PunctuationLabel;

// One row: the text and labels to apply, and the exact text they must give. The label count has to
// match the words as the tokenizer splits them: "a well-known fact" takes four labels and "see
// e.g. this" also four, while the ampersand in "rock & roll" takes none.
struct LabelCase {
  std::string name;
  std::string text;
  std::optional<std::vector<L>> labels;  // none: the rule path
  // Rows with labels expect a capital at the start even with off, as in "One; two? Three?". The
  // rule-path rows, which all use off, keep the case of their input.
  Capitalise capitalise;
  std::string expected;
};

TEST(PunctuationLabels, PlacesLabelsAndMakesOnlySafeRepairs) {
  // Label i decides the gap after word i. For "hello, world" with None and Period, None removes
  // the comma after the first word and Period ends the second, giving "Hello world." In "a
  // well-known fact" the second Comma falls on the hyphen's gap and is dropped, so the hyphen
  // stays. After the last word, Comma, Semicolon and None leave the ending as it was.
  const LabelCase cases[] = {
      {"labels on bare words", "hello world", std::vector{L::Comma, L::Period}, Capitalise::on, "Hello, world."},
      {"labels replace marks", "hello, world", std::vector{L::None, L::Period}, Capitalise::on, "Hello world."},
      {"question and semicolon", "one two three", std::vector{L::Semicolon, L::Question, L::Question}, Capitalise::off,
       "One; two? Three?"},
      // Rule path.
      {"lone period after a function word", "the. cat", std::nullopt, Capitalise::off, "the cat"},
      {"period after another word", "stop. Go", std::nullopt, Capitalise::off, "stop. Go"},
      {"two periods after a function word", "the.. cat", std::nullopt, Capitalise::off, "the, cat"},
      {"function word before a question", "the? cat", std::nullopt, Capitalise::off, "the? cat"},
      {"spoken dash", "wait - what", std::nullopt, Capitalise::off, "wait, what"},
      {"em dash", "wait\xE2\x80\x94what", std::nullopt, Capitalise::off, "wait, what"},
      {"ellipsis", "so... then", std::nullopt, Capitalise::off, "so, then"},
      {"ellipsis character", "so\xE2\x80\xA6 then", std::nullopt, Capitalise::off, "so, then"},
      {"final ellipsis", "done...", std::nullopt, Capitalise::off, "done."},
      {"final dash", "done -", std::nullopt, Capitalise::off, "done."},
      {"plain gaps stay", "a, b; c: d", std::nullopt, Capitalise::off, "a, b; c: d"},
      // Gaps that are never rewritten.
      {"hyphenated word", "a well-known fact", std::vector{L::Comma, L::Comma, L::None, L::Period}, Capitalise::on,
       "A, well-known fact."},
      {"e.g.", "see e.g. this", std::vector{L::None, L::Comma, L::Comma, L::None}, Capitalise::on, "See e.g. this"},
      {"vs.", "us vs. them", std::vector{L::None, L::None, L::None}, Capitalise::on, "Us vs. them"},
      {"initial", "J. Zorvath came", std::vector{L::Comma, L::None, L::Period}, Capitalise::on, "J. Zorvath came."},
      {"ampersand", "rock & roll", std::vector{L::None, L::Period}, Capitalise::on, "Rock & roll."},
      {"letter in the gap", "rock n roll", std::vector{L::Comma, L::Comma, L::None}, Capitalise::on, "Rock, n, roll"},
      {"comma in a quoted span", "a 'b, c' d", std::vector{L::None, L::None, L::None, L::None}, Capitalise::on,
       "A 'b, c' d"},
      {"comma in a number group", "pick 1, 2 now", std::vector{L::None, L::None, L::None, L::None}, Capitalise::off,
       "Pick 1, 2 now"},
      {"final comma label", "hello there", std::vector{L::None, L::Comma}, Capitalise::on, "Hello there"},
      {"final semicolon label", "hello there.", std::vector{L::None, L::Semicolon}, Capitalise::on, "Hello there."},
      {"final none label", "hello there.", std::vector{L::None, L::None}, Capitalise::on, "Hello there."},
      {"closing bracket stays on its word", "(see this) and", std::vector{L::None, L::Comma, L::None}, Capitalise::on,
       "(See this), and"},
      {"opening quote moves after the space", "say. \"hi\" now", std::vector{L::Comma, L::None, L::None},
       Capitalise::on, "Say, \"hi\" now"},
      {"closing quote after the mark", "he said,\xE2\x80\x9D so", std::vector{L::None, L::Period, L::None},
       Capitalise::off, "He said.\xE2\x80\x9D So"},
      {"no words", " ... ", std::vector<L>{}, Capitalise::on, " ... "},
      // Gaps of spaces alone: one space stays after the mark, none after the last word.
      {"spaces become one", "hello   world  ", std::vector{L::Comma, L::Period}, Capitalise::on, "Hello, world."},
      {"spaces without a label stay", "hello   world", std::nullopt, Capitalise::off, "hello   world"},
      {"mark after a quoted span", "say 'hi' now", std::vector{L::None, L::Comma, L::None}, Capitalise::on,
       "Say 'hi', now"},
      {"line break becomes a space", "hello\nworld", std::vector{L::Period, L::None}, Capitalise::on, "Hello. World"},
  };
  const std::atomic<bool> stop{false};
  for (const LabelCase& c : cases) {
    auto tokens = tokenize_for_punctuation(c.text, {}, stop);
    ASSERT_TRUE(tokens.has_value()) << c.name;
    std::optional<std::span<const L>> labels;
    // An empty vector still counts as given labels. The row without words therefore takes the
    // label path and must return " ... " unchanged, rather than have its ellipsis rewritten by the
    // rules.
    if (c.labels) labels = std::span<const L>(*c.labels);
    auto result = apply_punctuation_labels(*tokens, labels, stop, c.capitalise);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

TEST(PunctuationLabels, RejectsAWrongLabelCountAndPassesOnAStop) {
  const std::atomic<bool> stop{false};
  auto tokens = tokenize_for_punctuation("hello world", {}, stop);
  ASSERT_TRUE(tokens.has_value());
  // One label for two words: the mismatch must come back as an error, not as a text with only some
  // of its gaps labelled.
  const std::vector<L> one = {L::Period};
  auto wrong = apply_punctuation_labels(*tokens, std::span<const L>(one), stop, Capitalise::on);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), PunctuationErrorKind::Output);
  // A second flag, already raised, is needed here because the tokens had to be made under one that
  // was not. Passing no labels shows that the rule path heeds the stop too.
  std::atomic<bool> stopped{true};
  auto cancelled = apply_punctuation_labels(*tokens, std::nullopt, stopped, Capitalise::on);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), PunctuationErrorKind::Cancelled);
}

// Joins up to 24 random pieces, or none, which gives an empty text. The generator is taken by
// reference so that each call continues its sequence; a copy would yield the same text every
// round. One piece is written as two adjacent literals because the letter e would otherwise be
// read as a further digit of the hex escape before it.
std::string random_text(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "the",
      "cat",
      "Paris",
      "i",
      "don't",
      "iPhone",
      "COVID-19",
      "3",
      "42",
      "1,",
      "e.g.",
      "J.",
      "vs.",
      "and",
      "caf\xC3\xA9",
      "\xC3\x9F"
      "e",
      "Smith",
      "well-known",
      "a/b",
      "ok",
      "what",
      "www.x.org",
      "new york's",
      ".",
      ",",
      "?",
      "!",
      ";",
      ":",
      "-",
      "--",
      "\xE2\x80\x94",
      "\xE2\x80\x93",
      "...",
      "\xE2\x80\xA6",
      "'",
      "\"",
      "\xE2\x80\x9C",
      "\xE2\x80\x9D",
      "\xE2\x80\x98",
      "\xE2\x80\x99",
      "(",
      ")",
      "[",
      "]",
      "{",
      "}",
      "`",
      "&",
      "\n",
      "    ",
      "email me at john at example",
      "dot com",
      "slash",
  };
  // The empty joint glues neighbours together, so "1," and "3" can become "1,3" and a quote can
  // touch a word.
  const std::vector<std::string> joints = {" ", "", "  ", "\n", "\t"};
  std::uniform_int_distribution<std::size_t> count(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> joint(0, joints.size() - 1);
  std::string text;
  for (std::size_t n = count(random); n > 0; --n) {
    text += pieces[pick(random)];
    text += joints[joint(random)];
  }
  return text;
}

// Whatever the labels, the words stay and every protected range survives byte for byte, in order.
TEST(PunctuationLabels, KeepsWordsAndProtectedRangesOnRandomTexts) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 random(20261217);
  const std::atomic<bool> stop{false};
  // The term's text occurs inside the piece "new york's", so random texts can contain it.
  const std::vector<PunctuationTerm> terms = {{"new york", "", true}};
  std::uniform_int_distribution<int> label(0, 5);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(random);
    auto tokens = tokenize_for_punctuation(text, terms, stop);
    ASSERT_TRUE(tokens.has_value()) << text;
    std::vector<L> labels;
    bool rule_path = false;
    for (std::size_t i = 0; i < tokens->words.size(); ++i) {
      int drawn = label(random);
      // A single 5 sends the whole round down the rule path. The chance of keeping the labels is
      // five sixths per word, about 16 percent for ten words, so longer texts mostly test the
      // rules and short ones the labels.
      if (drawn == 5) rule_path = true;
      labels.push_back(static_cast<L>(drawn % 5));
    }
    std::optional<std::span<const L>> given;
    // The span is taken only after the loop, since a growing vector could move its elements and
    // leave an earlier span dangling.
    if (!rule_path) given = std::span<const L>(labels);
    Capitalise capitalise = round % 2 == 0 ? Capitalise::on : Capitalise::off;
    auto result = apply_punctuation_labels(*tokens, given, stop, capitalise);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_TRUE(same_words_ignoring_marks(text, *result)) << text << "\n=> " << *result;
    // Moving this past each match makes the ranges appear in order, and two equal ranges need two
    // separate copies in the result.
    std::size_t from = 0;
    for (ByteRange range : tokens->protected_ranges) {
      std::string_view kept = tokens->text.substr(range.start, range.end - range.start);
      // The search may skip any distance, because rewritten gaps shift the offsets; the range's
      // own bytes must match exactly, including their case.
      std::size_t at = result->find(kept, from);
      ASSERT_NE(at, std::string::npos) << "range [" << kept << "] of [" << text << "] in [" << *result << "]";
      from = at + kept.size();
    }
  }
}

}  // namespace
}  // namespace murmlet
