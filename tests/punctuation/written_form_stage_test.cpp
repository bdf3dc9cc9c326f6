/*
 * Checks the stage that turns spoken numbers, amounts, dates and model names into their written
 * form and then re-cases the text. It is entered at three levels: splice_written_form_candidates
 * puts given candidates into a text, splice_written_forms finds them itself and reports the
 * replacements, and apply_written_form_stage also does the casing and returns plain text even on a
 * stop or a broken term. Hand-written tables cover the rules, the model tags and the overlap
 * handling; a seeded corpus then checks that replacements can be confirmed on their own and that
 * the bytes between them stay as they were.
 */
#include "punctuation/written_form_stage.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "written_form/models.h"
#include "written_form/verbalize.h"

namespace murmlet {
namespace {

// "O", "B-CARDINAL", "I-MODEL", … as the worker writes them.
WrittenFormTag tag(std::string_view text) {
  if (text == "O") return WrittenFormOutside{};
  // Skips the two characters "B-" or "I-"; a text other than "O" must be at least that long, or
  // substr throws.
  std::optional<WrittenFormClass> span_class = written_form_class_from_name(text.substr(2));
  EXPECT_TRUE(span_class.has_value()) << text;
  if (text.starts_with("B-")) return WrittenFormBegin{span_class.value_or(WrittenFormClass::Cardinal)};
  return WrittenFormInside{span_class.value_or(WrittenFormClass::Cardinal)};
}

std::vector<WrittenFormTag> tags(std::initializer_list<std::string_view> texts) {
  std::vector<WrittenFormTag> list;
  for (std::string_view text : texts) list.push_back(tag(text));
  return list;
}

// Taking the tags by value keeps the list alive for the span made from it until the stage returns.
std::string stage(const std::string& text, WrittenFormMode mode, std::optional<std::vector<WrittenFormTag>> span_tags,
                  const std::vector<PunctuationTerm>& terms = {}) {
  const std::atomic<bool> stop{false};
  std::optional<std::span<const WrittenFormTag>> view;
  if (span_tags) view = std::span<const WrittenFormTag>(*span_tags);
  return apply_written_form_stage(text, terms, stop, mode, view);
}

struct StageCase {
  std::string name;
  std::string text;
  std::string result;
  std::vector<PunctuationTerm> terms = {};
};

TEST(WrittenFormStage, RulesConvertEverythingButProtectedQuotedFencedAndUrlLikeText) {
  // A candidate is converted or left whole: the term "enty fi" touches just part of "twenty five",
  // yet the span stays spoken. Backticks and fences protect even when left open, whereas a single
  // quote with no closing mark protects nothing. A spoken address needs its lead-in, so "john at
  // twenty five dot com" after "walked to" does convert.
  const StageCase cases[] = {
      {"plain number, re-cased", "i bought twenty five apples", "I bought 25 apples"},
      {"straight double quotes", "i said \"twenty five\" twice. then twenty five more",
       "I said \"twenty five\" twice. Then 25 more"},
      {"curly and single quotes",
       "i bought \xE2\x80\x9Ctwenty five\xE2\x80\x9D and 'twenty five' and \xE2\x80\x98twenty five\xE2\x80\x99 apples",
       "I bought \xE2\x80\x9Ctwenty five\xE2\x80\x9D and 'twenty five' and \xE2\x80\x98twenty five\xE2\x80\x99 apples"},
      // A single quote closes only where no letter or digit follows it.
      {"apostrophe inside a quote", "he said 'twenty five isn't it' then", "He said 'twenty five isn't it' then"},
      {"quote without its closing mark", "don't say 'twenty five apples", "Don't say '25 apples"},
      {"protected term", "buy twenty five apples", "Buy twenty five apples", {{"Twenty Five", "", true}}},
      {"term matched inside words", "buy twenty five apples", "Buy twenty five apples", {{"enty fi", "", true}}},
      {"disabled term", "buy twenty five apples", "Buy 25 apples", {{"twenty five", "", false}}},
      {"spoken e-mail address", "maybe email me at john at twenty five dot com",
       "Maybe email me at john at twenty five dot com"},
      {"same words outside an address", "we walked to john at twenty five dot com", "We walked to john at 25 dot com"},
      {"fenced block", "```\ntwenty five\n```\nbuy twenty five", "```\ntwenty five\n```\nbuy 25"},
      {"fence left open", "```\ntwenty five", "```\ntwenty five"},
      {"inline code, closed and open", "open `twenty five` and `twenty five", "Open `twenty five` and `twenty five"},
      {"line feed inside the span", "twenty\nfive apples", "Twenty\nfive apples"},
      {"carriage return inside the span", "twenty\r\nfive apples", "Twenty\r\nfive apples"},
      {"domain-like, URL and www pieces", "open twelve.md, fifteen.rs, http://host/twenty or www.twelve.org for twelve",
       "Open twelve.md, fifteen.rs, http://host/twenty or www.twelve.org for 12"},
      {"code-like pieces", "pay twenty_five or a\\twelve or x@twelve now",
       "Pay twenty_five or a\\twelve or x@twelve now"},
      {"several classes", "we tried gpt five point one at three thirty pm on may fifth twenty twenty four.",
       "We tried GPT-5.1 at 3:30 PM on May 5, 2024."},
  };
  // Casing runs even where nothing converts, so the expected texts start with a capital, apart
  // from the two rows that begin with a fence.
  for (const StageCase& c : cases)
    EXPECT_EQ(stage(c.text, WrittenFormMode::rules, std::nullopt, c.terms), c.result) << c.name;
}

struct TaggedCase {
  std::string name;
  std::string text;
  WrittenFormMode mode;
  std::optional<std::vector<WrittenFormTag>> span_tags;
  std::string result;
};

TEST(WrittenFormStage, ModelTagsMergeWithTheProposals) {
  const std::string apples = "i bought twenty five apples";
  const TaggedCase cases[] = {
      {"model-name proposal over a number span", "we use gpt five now", WrittenFormMode::model,
       tags({"O", "O", "B-CARDINAL", "I-CARDINAL", "O"}), "We use GPT-5 now"},
      {"number span the model agrees on", apples, WrittenFormMode::model,
       tags({"O", "O", "B-CARDINAL", "I-CARDINAL", "O"}), "I bought 25 apples"},
      // The model's span does not convert, and the proposal disagrees with its class: nothing
      // converts, and the text is re-cased all the same.
      {"proposal of another class than the model's", apples, WrittenFormMode::model,
       tags({"O", "O", "B-YEAR", "I-YEAR", "O"}), "I bought twenty five apples"},
      {"proposal over words the model left outside", apples, WrittenFormMode::model, tags({"O", "O", "O", "O", "O"}),
       "I bought twenty five apples"},
      {"tag list of the wrong length", apples, WrittenFormMode::model, tags({"O", "O", "O"}), "I bought 25 apples"},
      {"pieces that do not match the words", "at 3:30 i bought twenty five apples", WrittenFormMode::model,
       tags({"O", "O", "O", "O", "O", "O", "O", "O"}), "At 3:30 I bought 25 apples"},
      {"tags in mode rules", apples, WrittenFormMode::rules, tags({"O", "O", "O", "O", "O"}), "I bought 25 apples"},
      {"an unknown mode is rules", apples, static_cast<WrittenFormMode>(7), tags({"O", "O", "O", "O", "O"}),
       "I bought 25 apples"},
      {"mode model without tags", apples, WrittenFormMode::model, std::nullopt, "I bought 25 apples"},
      {"mode off", apples, WrittenFormMode::off, std::nullopt, apples},
  };
  for (const TaggedCase& c : cases) EXPECT_EQ(stage(c.text, c.mode, c.span_tags), c.result) << c.name;
}

TEST(WrittenFormStage, StopFlagOrBrokenTermsReturnTheTextUncased) {
  const std::string text = "i bought twenty five apples";
  const std::atomic<bool> stopped{true};
  // The stage has no error value: a caller sees the stop just as unchanged text, with the
  // lower-case "i" that a finished run would have raised.
  EXPECT_EQ(apply_written_form_stage(text, {}, stopped, WrittenFormMode::rules, std::nullopt), text);
  const std::atomic<bool> running{false};
  // A lone invalid UTF-8 byte does not compile as a literal pattern.
  const std::vector<PunctuationTerm> broken = {{"\xFF", "", true}};
  EXPECT_EQ(apply_written_form_stage(text, broken, running, WrittenFormMode::rules, std::nullopt), text);
}

TEST(WrittenFormStage, CandidatesThatOverlapOrComeOutOfOrderConvertNothing) {
  // Word numbers start at 0: "twenty five dollars" is words 2 to 5 with the end left out, "twelve"
  // is 6 to 7, and the text has eight words.
  const std::string text = "we paid twenty five dollars for twelve apples";
  constexpr auto kCardinal = WrittenFormClass::Cardinal;
  constexpr auto kMoney = WrittenFormClass::Money;
  struct CandidateCase {
    std::string name;
    std::vector<WrittenFormProposal> candidates;
    // These are byte offsets, while the candidates above count words.
    std::vector<ByteRange> protected_ranges;
    std::string result;
  };
  // Candidates that are empty, run past the last word or overlap a protected range are dropped
  // first; the rest must then be in order without sharing a word, or none is converted. {2, 5} and
  // {4, 7} share word 4 and give the text back, but once "twelve" is protected the second is gone
  // and $25 remains. One protected byte inside "twelve" is enough.
  const CandidateCase cases[] = {
      {"in order", {{2, 5, kMoney}, {6, 7, kCardinal}}, {}, "we paid $25 for 12 apples"},
      {"overlapping", {{2, 5, kMoney}, {4, 7, kCardinal}}, {}, text},
      {"out of order", {{6, 7, kCardinal}, {2, 5, kMoney}}, {}, text},
      {"beyond the last word and empty ones are dropped",
       {{2, 5, kMoney}, {7, 9, kCardinal}, {6, 6, kCardinal}},
       {},
       "we paid $25 for twelve apples"},
      {"protected range",
       {{2, 5, kMoney}, {6, 7, kCardinal}},
       {{text.find("twelve") + 2, text.find("twelve") + 3}},
       "we paid $25 for twelve apples"},
      {"an overlap with a protected candidate does not count",
       {{2, 5, kMoney}, {4, 7, kCardinal}},
       {{text.find("twelve"), text.find("twelve") + 6}},
       "we paid $25 for twelve apples"},
  };
  for (const CandidateCase& c : cases) {
    WrittenFormSplice splice = splice_written_form_candidates(text, c.candidates, c.protected_ranges);
    EXPECT_EQ(splice.text, c.result) << c.name;
    EXPECT_EQ(splice.replacements.empty(), c.result == text) << c.name;
  }
}

// Threads with different term lists take turns replacing the one cached compiled set; each
// still gets the result of its own terms.
TEST(WrittenFormStage, RunsOnManyThreadsWithTheirOwnTerms) {
  const std::string text = "buy twenty five apples and twelve pears";
  const std::vector<PunctuationTerm> term_lists[] = {{}, {{"twenty five", "", true}}, {{"twelve", "", true}}};
  const std::string expected[] = {"Buy 25 apples and 12 pears", "Buy twenty five apples and 12 pears",
                                  "Buy 25 apples and twelve pears"};
  std::atomic<int> mismatches{0};
  {
    // The inner block ends the life of the jthreads, whose destructors join, so the counter is
    // read after the last round.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          std::size_t which = static_cast<std::size_t>(t + round) % 3;
          if (stage(text, WrittenFormMode::rules, std::nullopt, term_lists[which]) != expected[which]) ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- splice check over a generated corpus -----------------------------------------------------

std::string pick(std::mt19937& random, std::initializer_list<std::string_view> choices) {
  // Both bounds are inclusive, hence the minus one; the choices must not be empty, since 0 - 1
  // would wrap to a huge index.
  std::uniform_int_distribution<std::size_t> index(0, choices.size() - 1);
  return std::string(choices.begin()[index(random)]);
}

int between(std::mt19937& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

std::string spoken(int n) { return number_to_words(n); }

std::string generated_sentence(std::mt19937& random) {
  // Ten equally likely outcomes, with 9 going to the default. Where a sentence draws several
  // numbers, C++ leaves the order of the operands of + open, so one seed may give other sentences
  // with another compiler; the test works from the text it gets.
  switch (between(random, 0, 9)) {
    case 0:
      return "the bill came to " + spoken(between(random, 2, 900)) + " dollars and " + spoken(between(random, 1, 99)) +
             " cents";
    case 1:
      return "we meet at " + spoken(between(random, 1, 12)) + " " + spoken(between(random, 10, 59)) + " " +
             pick(random, {"am", "pm", "today"});
    case 2:
      return "the launch is on " + pick(random, {"March", "may", "June", "October"}) + " " +
             ordinal_words(between(random, 1, 30));
    case 3:
      return "please install version " + spoken(between(random, 1, 9)) + " point " + spoken(between(random, 0, 20));
    case 4:
      return "we tried " +
             pick(random, {"gpt six point one sol", "opus five point five", "codex c l i", "mistral large four",
                           "kimi k two thinking", "deepseek v four pro", "claude"}) +
             " on it";
    case 5: return "about " + spoken(between(random, 10, 99)) + " percent of the calls failed";
    case 6:
      return "it took " + spoken(between(random, 11, 999)) + " milliseconds, " +
             pick(random, {"roughly", "or so", "they said"});
    case 7:
      return "nothing changed since " + pick(random, {"nineteen eighty four", "twenty twenty", "two thousand twelve"});
    case 8:
      return "she counted " + spoken(between(random, 0, 5000)) + " " +
             pick(random, {"apples", "people", "and", "to", "cents"});
    default:
      return pick(random, {"then we went home", "nobody said a word about it", "a third of the cake was gone",
                           "keep it for later"});
  }
}

std::string generated_corpus(unsigned seed, int sentences) {
  std::mt19937 random(seed);
  std::string text;
  for (int i = 0; i < sentences; ++i) {
    text += generated_sentence(random);
    // The comma and the dash do not end a sentence, so the words beside a number may come from the
    // next piece.
    text += pick(random, {". ", ", ", "? ", ".\n", " - ", "! "});
  }
  return text;
}

std::vector<ByteRange> word_ranges(std::string_view text) {
  std::vector<ByteRange> words;
  PatternMatches matches = word_matches(text);
  while (std::optional<ByteRange> word = next_match(matches)) words.push_back(*word);
  return words;
}

// Joins the words from first up to but not including end with single spaces and leaves out the
// marks between them; an equal first and end give an empty text.
std::string words_around(std::string_view text, const std::vector<ByteRange>& words, std::size_t first,
                         std::size_t end) {
  std::string joined;
  for (std::size_t i = first; i < end; ++i) {
    if (!joined.empty()) joined += ' ';
    joined += text.substr(words[i].start, words[i].end - words[i].start);
  }
  return joined;
}

TEST(WrittenFormStage, SplicesOnlyConfirmedFormsAndKeepsEveryOtherByte) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::string text = generated_corpus(seed, 150);
    const std::atomic<bool> stop{false};
    std::optional<WrittenFormSplice> splice =
        splice_written_forms(text, {}, stop, WrittenFormMode::rules, std::nullopt);
    ASSERT_TRUE(splice.has_value());
    const std::vector<ByteRange> words = word_ranges(text);
    std::string rebuilt;
    std::size_t copied = 0;
    std::map<WrittenFormClass, int> classes;
    for (const WrittenFormReplacement& replacement : splice->replacements) {
      // Replacements must come in text order without overlap; otherwise the subtraction in the
      // next line would wrap around.
      ASSERT_GE(replacement.source.start, copied) << seed;
      rebuilt += text.substr(copied, replacement.source.start - copied);
      rebuilt += replacement.written;
      copied = replacement.source.end;
      std::string_view source =
          std::string_view(text).substr(replacement.source.start, replacement.source.end - replacement.source.start);
      // A replacement has to begin and end on word borders, so its bytes are looked up as the
      // start of one word and the end of the same or a later one; adding one makes the end
      // exclusive.
      auto first = std::ranges::find(words, replacement.source.start, &ByteRange::start) - words.begin();
      auto end = std::ranges::find(words, replacement.source.end, &ByteRange::end) - words.begin() + 1;
      // Up to three words of context are taken on either side: for a replacement at word 1 the
      // text before is word 0 alone.
      std::string before = words_around(text, words, first >= 3 ? first - 3 : 0, first);
      std::string after = words_around(text, words, end, std::min<std::size_t>(words.size(), end + 3));
      // Runs the confirmation again from outside, with context rebuilt from the raw text, so a
      // replacement passes by its own words and not by the state of the splice.
      EXPECT_TRUE(confirm_written_form(before, after, source, replacement.written, replacement.span_class))
          << source << " -> " << replacement.written;
      ++classes[replacement.span_class];
    }
    rebuilt += text.substr(copied);
    EXPECT_EQ(splice->text, rebuilt) << seed;
    // The corpus exercises the classes it was written for.
    for (WrittenFormClass expected : {WrittenFormClass::Money, WrittenFormClass::Time, WrittenFormClass::Date,
                                      WrittenFormClass::Version, WrittenFormClass::Model, WrittenFormClass::Percent,
                                      WrittenFormClass::Measure, WrittenFormClass::Year, WrittenFormClass::Cardinal}) {
      // An absent class is created with count 0 by the lookup, so it fails here by name.
      EXPECT_GT(classes[expected], 0) << seed << " " << written_form_class_name(expected);
    }
    // The same input through the full stage: casing may change the case of letters but not the
    // words, and it must change something, since the corpus sentences start in lower case.
    const std::string cased = apply_written_form_stage(text, {}, stop, WrittenFormMode::rules, std::nullopt);
    EXPECT_TRUE(same_words_ignoring_marks(cased, splice->text)) << seed;
    EXPECT_NE(cased, splice->text) << seed;  // the casing did run
  }
}

}  // namespace
}  // namespace murmlet
