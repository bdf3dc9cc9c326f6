// The guards that decide whether a whole-text rewrite of the small DuzuvuVira model is a safe
// cleanup, each over the texts that lie on either side of its line.
#include "cleanup_smart/smart_guards.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/source_words.h"

namespace murmlet::cleanup {
namespace {

// Uses EXPECT because ASSERT cannot leave a function that returns a value; a failed split is
// reported and yields an empty list. The words go with the text they were split from, so callers
// pass both on together.
std::vector<SourceWord> words_of(std::string_view text) {
  auto words = split_source_words(text);
  EXPECT_TRUE(words) << text;
  return words.value_or(std::vector<SourceWord>{});
}

// Turns the optional guard code into text so that a table can hold both results: an empty code
// means that no guard fired and reads "accepted".
std::string verdict(std::string_view source, std::string_view rewrite, std::span<const VocabularyRule> rules = {}) {
  const auto code = check_smart_rewrite(source, rewrite, rules, LocalJobControl{});
  return code ? std::string(smart_guard_name(*code)) : std::string("accepted");
}

// Joins count copies with single spaces and adds ending without one. The length is count * size +
// count - 1 plus the ending, so 25 times "a" is 49 characters, and 50 with a final space.
std::string repeated(std::string_view word, std::size_t count, std::string_view ending = "") {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) text += ' ';
    text += word;
  }
  return text + std::string(ending);
}

// Many of these rewrites break more than one rule, so the expected name also pins the order of the
// guards. Moving a guard in the chain can change a result here although every guard still works.
TEST(SmartGuards, TheChainGivesTheFirstGuardThatFires) {
  const std::string hundred_chars(100, 'x');
  struct Case {
    std::string source;
    std::string rewrite;
    std::string expected;
  };
  // The pairs around a limit differ by one. Against 100 characters, 49 and 121 fail the ratio,
  // while 50 and 120 pass it and are caught by a later guard. 2,048 words of "ab" take only 6,143
  // bytes, so there the word limit acts alone. The rewrite of 24,001 bytes also breaks the ratio,
  // yet reports input_limit, which is therefore checked first. Twenty-one and 21 have the same
  // value but count as changed, because the written form matters too.
  const Case cases[] = {
      {"we met twenty-one people", "we met 21 people", "number_changed"},
      {"it cost 1,000 dollars", "it cost 1000 dollars", "number_changed"},
      {"add 5 more apples", "add 5. more apples", "number_changed"},
      {"we had two point five hours", "we had two point six hours", "number_changed"},
      {"so we met", "So we met", "protected_span_changed"},
      {"we went to Paris and back", "we went to Paris, and back", "protected_span_changed"},
      {"maybe email me at ann at example dot com", "maybe ann at example dot com", "protected_span_changed"},
      {"we met at the station today", "we met friends at the station today", "novel_content_words"},
      {"we met at the station near the old bridge today", "we met at the station near the old the bridge today",
       "unsafe_deletion_or_reordering"},
      // Of 100 characters, half and six fifths are the last lengths allowed.
      {hundred_chars, repeated("a", 25), "length_ratio"},
      {hundred_chars, repeated("a", 25, " "), "unsafe_deletion_or_reordering"},
      {hundred_chars, repeated("a", 60, " "), "unsafe_deletion_or_reordering"},
      {hundred_chars, repeated("a", 61), "length_ratio"},
      {"the plan is ready", "Sure, here is the plan is ready", "reply_or_refusal"},
      {"Sure, here is the plan", "Sure, here is the plan.", "accepted"},
      {"we met today", "we met today <think>", "reply_or_refusal"},
      {"we met today", "</think>we met today", "reply_or_refusal"},
      {"we met", " \n\t", "empty_output"},
      {"we met today. then we left.", "we met today.\nthen we left.", "unsafe_formatting"},
      {"we met today.\nthen we left.", "we met today. then we left.", "unsafe_formatting"},
      {"we met today. then we left.", "we met today! then we left.", "unsafe_formatting"},
      {"did we meet? we did.", "did we meet. we did.", "unsafe_formatting"},
      {"Then we met in the park in the park today.", "Then we met in the park today.", "accepted"},
      {"go to the to the store", "go to the store", "unsafe_deletion_or_reordering"},
      {"we met at the station", "we met at the station.", "accepted"},
      {"we met at the station", "we met at the station", "accepted"},
      {"the station we met at", "we met at the station", "unsafe_deletion_or_reordering"},
      {repeated("ab", 2'049), repeated("ab", 2'049, "."), "input_limit"},
      {repeated("ab", 2'048), repeated("ab", 2'048, "."), "accepted"},
      {std::string(12'001, 'x'), std::string(12'001, 'x') + ".", "input_limit"},
      {std::string(12'000, 'x'), std::string(24'001, 'x'), "input_limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.source, c.rewrite), c.expected) << c.source.substr(0, 60) << " -> " << c.rewrite.substr(0, 60);
  }
}

TEST(SmartGuards, AVocabularyWordIsKeptAsWrittenAndAnInterruptionEndsTheChain) {
  const std::vector<VocabularyRule> rules = {{"kubernetes", "kubectl", true}};
  EXPECT_EQ(verdict("run kubectl now", "run kubectl now."), "accepted");
  // With the rule, the word is protected together with its comma, so losing the comma is a change;
  // the next line shows that the same rewrite passes without the rule.
  EXPECT_EQ(verdict("run kubectl, now", "run kubectl now", rules), "protected_span_changed");
  EXPECT_EQ(verdict("run kubectl, now", "run kubectl now"), "accepted");

  struct Flag {
    bool cancel;
    bool stop;
    std::string expected;
  };
  // One flag is raised at a time, and the rewrite only adds a full stop, which would otherwise be
  // accepted. The code can thus come only from the flag, and each flag has its own name.
  for (const Flag& flag : {Flag{true, false, "cancelled"}, Flag{false, true, "cleanup_stopped"}}) {
    LocalJobControl job;
    job.cancel->store(flag.cancel);
    job.stop = std::make_shared<std::atomic<bool>>(flag.stop);
    const auto code = check_smart_rewrite("we met", "we met.", {}, job);
    ASSERT_TRUE(code);
    EXPECT_EQ(smart_guard_name(*code), flag.expected);
  }
}

// Two spellings of one value must end in the same text: separators, a plus sign, leading zeros and
// trailing zeros of the fraction go, and minus zero becomes 0. An empty result means the text is
// not read as a number, as with "5.", which has no digit after its point, or an exponent.
TEST(SmartGuards, CanonicalNumbers) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"-0.50", "-0.5"},       {"1,000", "1000"},     {".5", "0.5"},       {"-0", "0"},
      {"5.", std::nullopt},    {"+7", "7"},           {"007", "7"},        {"0.000", "0"},
      {"1.2.3", std::nullopt}, {"", std::nullopt},    {"-", std::nullopt}, {"-.5", "-0.5"},
      {"--5", std::nullopt},   {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(canonical_number(text), expected) << text;
}

// Reads each text in two ways: numbers holds the values, number_words the words as written, in
// lower case and with their punctuation. "Twenty-One" gives 21 in the first and "twenty-one" in
// the second.
TEST(SmartGuards, NumberListsReadDigitsAndSpelledRuns) {
  struct Case {
    std::string text;
    std::vector<std::string> numbers;
    std::vector<std::string> number_words;
  };
  // A spelled run becomes one value where it can: "three hundred thousand" is 300000. A comma ends
  // a run, and a single "and" joins its parts while a double one splits them. A run without a
  // usable value stays as its words; ninety and nine hundreds would be 9 * 10^19, more than 64
  // bits hold. Digits that cannot be read are kept behind "literal:".
  const Case cases[] = {
      {"one hundred and five", {"105"}, {"one", "hundred", "five"}},
      {"minus three", {"-3"}, {"minus", "three"}},
      {"two point five", {"2.5"}, {"two", "point", "five"}},
      {"three hundred thousand", {"300000"}, {"three", "hundred", "thousand"}},
      {"minus zero", {"0"}, {"minus", "zero"}},
      {"0", {"0"}, {"0"}},
      {"one point five", {"1.5"}, {"one", "point", "five"}},
      {"1.50", {"1.5"}, {"1.50"}},
      {"twenty first", {"twenty first"}, {"twenty", "first"}},
      {"ninety hundred hundred hundred hundred hundred hundred hundred hundred hundred",
       {"ninety hundred hundred hundred hundred hundred hundred hundred hundred hundred"},
       {"ninety", "hundred", "hundred", "hundred", "hundred", "hundred", "hundred", "hundred", "hundred", "hundred"}},
      {"five, six", {"5", "6"}, {"five,", "six"}},
      {"Twenty-One guests", {"21"}, {"twenty-one"}},
      {"a well-known two-step", {}, {"two-step"}},
      {"room \xD9\xA3 now", {"literal:\xD9\xA3"}, {"\xD9\xA3"}},
      {"(5), and 1.2.3.", {"5", "literal:1.2.3"}, {"(5),", "1.2.3."}},
      {"one and and two", {"1", "2"}, {"one", "two"}},
  };
  for (const Case& c : cases) {
    const std::vector<SourceWord> words = words_of(c.text);
    EXPECT_EQ(smart_number_list(c.text, words), c.numbers) << c.text;
    EXPECT_EQ(number_word_list(c.text, words), c.number_words) << c.text;
  }
}

TEST(SmartGuards, ProtectedWordsAreCapitalsAfterTheFirstAndVocabularyForms) {
  // The two rules differ in their last member: "kubectl" is protected, while "disabled", whose
  // rule has false there, is not.
  const std::vector<VocabularyRule> rules = {{"heard", "kubectl", true}, {"off", "disabled", false}};
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // "Then" is left out as the first word and "The" in spite of its capital, but a vocabulary form
  // is kept even in first place and in another case. Capitals outside ASCII count as well.
  const Case cases[] = {
      {"Then we met Anna, The Éclair and the disabled kubectl.", {"Anna,", "Éclair", "kubectl."}},
      {"Kubectl first", {"Kubectl"}},
      {"we saw ÉMILE and émile", {"ÉMILE"}},
  };
  for (const Case& c : cases) EXPECT_EQ(protected_word_list(c.text, words_of(c.text), rules), c.expected) << c.text;
}

// The map leads from the index of a fragment's first word to the index just past it, where the
// second copy starts. In the first case "in the park" is words 3 to 5, so 3 maps to 6.
TEST(SmartGuards, RepeatedFragmentsNeedAContentWordAnOpenerAndPlainWords) {
  struct Case {
    std::string text;
    std::map<std::size_t, std::vector<std::size_t>> ends;
  };
  // In the last case words 0, 1 and 3 start a repeat of three words. Word 2, "school", does too,
  // but is no opener and is not listed. A tab between the copies is allowed, while a comma or a
  // line break prevents the match.
  const Case cases[] = {
      {"Then we met in the park in the park today.", {{3, {6}}}},
      {"go to the to the store", {}},
      {"in that room in that room now", {}},
      {"in the park, in the park today", {}},
      {"we met in the park\tin the park today", {{2, {5}}}},
      {"we met in the park\nin the park today", {}},
      {"the park in the park", {}},
      {"walk to school walk to school walk to school now", {{0, {3}}, {1, {4}}, {3, {6}}}},
  };
  for (const Case& c : cases) {
    const std::vector<SourceWord> words = words_of(c.text);
    // The cores run parallel to the words, one for each, so an index means the same word in both
    // lists.
    std::vector<std::string> cores;
    for (const SourceWord& word : words) cores.push_back(lowercase_core(c.text, word));
    auto found = find_repeated_fragments(c.text, words, cores, {}, LocalJobControl{});
    ASSERT_TRUE(found) << c.text;
    // Keeps only the starts that have an end, so that a case lists its matches and not an empty
    // entry for every other word.
    std::map<std::size_t, std::vector<std::size_t>> ends;
    for (std::size_t i = 0; i < found->size(); ++i) {
      if (!(*found)[i].empty()) ends[i] = (*found)[i];
    }
    EXPECT_EQ(ends, c.ends) << c.text;
  }
}

// The texts are matched whole: without its full stop the first message is no longer recognised and
// falls to model_error. Rewording such a message where it is produced would therefore change the
// reported reason.
TEST(SmartGuards, FailureTextsMapToCodes) {
  EXPECT_EQ(smart_error_code("Local cleanup stopped."), SmartGuardCode::cleanup_stopped);
  EXPECT_EQ(smart_error_code("Local generation cancelled."), SmartGuardCode::cancelled);
  EXPECT_EQ(smart_error_code("Local cleanup reached its deadline."), SmartGuardCode::timeout);
  EXPECT_EQ(smart_error_code("Local cleanup stopped"), SmartGuardCode::model_error);
  EXPECT_EQ(smart_guard_name(SmartGuardCode::mode_not_clean), "mode_not_clean");
}

}  // namespace
}  // namespace murmlet::cleanup
