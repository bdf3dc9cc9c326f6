#include "punctuation/punctuation_words.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace murmlet {
namespace {

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  PatternMatches matches = word_matches(text);
  while (std::optional<ByteRange> range = next_match(matches)) {
    words.emplace_back(text.substr(range->start, range->end - range->start));
  }
  return words;
}

TEST(WordPattern, SplitsTextIntoWordsAtTheApostropheRule) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"don't", {"don't"}},
      {"rock'n'roll", {"rock'n'roll"}},
      {"O\xE2\x80\x99"
       "Brien",
       {"O\xE2\x80\x99"
        "Brien"}},
      // A trailing apostrophe starts the gap.
      {"the dogs' bowls", {"the", "dogs", "bowls"}},
      {"'tis", {"tis"}},
      {"well-known", {"well", "known"}},
      {"Hello, world 42.", {"Hello", "world", "42"}},
      {"caf\xC3\xA9 \xD0\xBC\xD0\xB8\xD1\x80 \xE4\xB8\xAD\xE6\x96\x87 \xD9\xA3",
       {"caf\xC3\xA9", "\xD0\xBC\xD0\xB8\xD1\x80", "\xE4\xB8\xAD\xE6\x96\x87", "\xD9\xA3"}},
      // A combining accent is a mark, not a letter: a decomposed "é" ends the word at the "e" and
      // the word goes on after the accent. A change of engine or flags shows here first.
      {"cafe\xCC\x81s", {"cafe", "s"}},
      {"... -- !", {}},
      {"", {}},
      // Text that is not UTF-8 has no words.
      {"ab\xFF"
       "cd",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

TEST(WordPattern, DashPatternFindsEmAndEnDashesAndDoubleHyphens) {
  const std::string text =
      "a\xE2\x80\x94"
      "b\xE2\x80\x93"
      "c--d-e---f";
  std::vector<ByteRange> found;
  PatternMatches matches = dash_matches(text);
  while (std::optional<ByteRange> range = next_match(matches)) found.push_back(*range);
  const std::vector<ByteRange> expected = {{1, 4}, {5, 8}, {9, 11}, {14, 16}};
  EXPECT_EQ(found, expected);
}

// An ASCII text is walked byte by byte and any other through PCRE2: the same ASCII text with one
// word or dash of another script after it must give the same matches before that one.
TEST(WordPattern, AsciiTextsMatchAsThroughTheRegularExpression) {
  std::uint32_t state = 2024;
  auto next = [&state] {
    state = state * 1664525U + 1013904223U;
    return state >> 8;
  };
  const std::string alphabet = "aZ09'' --.,-_x\t\n!?";
  for (int round = 0; round < 2'000; ++round) {
    std::string text;
    const std::size_t length = next() % 40;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[next() % alphabet.size()];
    for (WordPattern pattern : {WordPattern::word, WordPattern::dash}) {
      auto walk = [&](std::string_view subject) {
        std::vector<ByteRange> found;
        PatternMatches matches = pattern == WordPattern::word ? word_matches(subject) : dash_matches(subject);
        while (std::optional<ByteRange> range = next_match(matches)) found.push_back(*range);
        return found;
      };
      const std::vector<ByteRange> ascii = walk(text);
      const std::string tail = pattern == WordPattern::word ? " \xC3\xA9" : " \xE2\x80\x94";
      std::vector<ByteRange> through_pcre2 = walk(text + tail);
      ASSERT_FALSE(through_pcre2.empty()) << text;
      EXPECT_EQ(through_pcre2.back(), (ByteRange{text.size() + 1, text.size() + tail.size()})) << text;
      through_pcre2.pop_back();
      EXPECT_EQ(ascii, through_pcre2) << text;
    }
  }
}

TEST(WordPattern, ComparesWordsIgnoringMarksSpacingAndCase) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Hello, world.", "hello world", true},
      {"hello world", "hello world again", false},
      {"it's", "its", false},
      {"", "...", true},
      {"well-known", "well known", true},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},  // ÉTÉ and été
      // Full lower-casing: dotted capital I becomes i with a combining dot above, which is not
      // "i" (the simple one-to-one mapping would have made them equal).
      {"\xC4\xB0", "i", false},
      // A Turkish locale would lower I to dotless ı; the root locale never does.
      {"I", "\xC4\xB1", false},
      {"Stra\xC3\x9F"
       "e",
       "strasse", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_words_ignoring_marks(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(WordPattern, DashBreaks) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},  {"-", false}, {" - ", true},       {"\xE2\x80\x93", true}, {"\xE2\x80\x94", true},
      {"--", true}, {" ", false}, {"-\xC2\xA0", true},  // a no-break space is white space too
  };
  for (const auto& [gap, breaks] : cases) EXPECT_EQ(has_dash_break(gap), breaks) << gap;
}

TEST(WordPattern, OnlyAHyphenWithoutSpacesJoinsTwoWords) {
  const std::pair<std::string, bool> texts[] = {
      {"well-known", false},
      {"well - known", true},
      {"well\xE2\x80\x94known", true},
      {"well--known", true},
  };
  for (const auto& [text, breaks] : texts) {
    PatternMatches matches = word_matches(text);
    std::optional<ByteRange> first = next_match(matches);
    std::optional<ByteRange> second = next_match(matches);
    ASSERT_TRUE(first && second) << text;
    EXPECT_EQ(has_dash_break(std::string_view(text).substr(first->end, second->start - first->end)), breaks) << text;
  }
}

TEST(WordPattern, GapCues) {
  struct Case {
    std::string gap;
    bool last;
    RecognizerCue cue;
  };
  const Case cases[] = {
      {".", false, RecognizerCue::none},
      {". ", false, RecognizerCue::full_stop},
      {"", false, RecognizerCue::none},
      {"", true, RecognizerCue::full_stop},
      {".", true, RecognizerCue::full_stop},
      {"?! ", false, RecognizerCue::question},
      {"! ", false, RecognizerCue::full_stop},
      {" \xE2\x80\x94 ", false, RecognizerCue::comma},
      {" \xE2\x80\x93 ", false, RecognizerCue::comma},
      {", ", false, RecognizerCue::comma},
      {"; ", false, RecognizerCue::comma},
      {":", false, RecognizerCue::none},
      {": ", false, RecognizerCue::comma},
      {"-", false, RecognizerCue::none},
      {"/", false, RecognizerCue::none},
      {"--", false, RecognizerCue::comma},
      {" - ", false, RecognizerCue::comma},
      {" ", false, RecognizerCue::none},
      {" ", true, RecognizerCue::full_stop},
  };
  for (const Case& c : cases) EXPECT_EQ(recognizer_cue(c.gap, c.last), c.cue) << "'" << c.gap << "' last " << c.last;
}

TEST(WordPattern, TrimsMarksAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xE2\x80\x9C(hello)\xE2\x80\x9D,", "hello"},
      {"...", ""},
      {"", ""},
      {" \"it's\" ", "it's"},
      {"[a-b]", "a-b"},
      {"\xE2\x80\xA6wait\xE2\x80\xA6", "wait"},
      {"\xE2\x80\x98x\xE2\x80\x99", "x"},
      {"#tag!", "#tag"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_marks(text), trimmed) << text;
}

TEST(WordPattern, CharacterClasses) {
  for (char32_t c : {U'!', U',', U'-', U'.', U':', U';', U'?', U'\u2013', U'\u2014', U'\u2026'}) {
    EXPECT_TRUE(is_sentence_mark(c)) << static_cast<int>(c);
    EXPECT_TRUE(is_trim_mark(c)) << static_cast<int>(c);
  }
  for (char32_t c :
       {U'"', U'\'', U'(', U')', U'[', U']', U'{', U'}', U'\u2018', U'\u2019', U'\u201C', U'\u201D', U' ', U'\u3000'}) {
    EXPECT_FALSE(is_sentence_mark(c)) << static_cast<int>(c);
    EXPECT_TRUE(is_trim_mark(c)) << static_cast<int>(c);
  }
  for (char32_t c : {U'a', U'#', U'/', U'@', U'_', U'\u00AB'}) {
    EXPECT_FALSE(is_sentence_mark(c)) << static_cast<int>(c);
    EXPECT_FALSE(is_trim_mark(c)) << static_cast<int>(c);
  }
}

// The compiled pattern is shared; each walk has its own match data, so walks on many threads at
// once find exactly what one walk finds.
TEST(WordPattern, ConcurrentWalksFindTheSameWords) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "word" + std::to_string(i) + ", don't stop. ";
  const std::vector<std::string> expected = words_of(text);
  std::vector<int> matching(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) matching[t] += words_of(text) == expected ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(matching[t], 20) << "thread " << t;
}

}  // namespace
}  // namespace murmlet
