/*
 * Checks the scan that splits a text into words and gaps and marks the stretches to protect,
 * together with the compiled set of user terms the scan relies on. The table tests run
 * tokenize_for_punctuation and flatten its result into plain strings, so a failing row prints text
 * instead of byte offsets. The term set sits in one cache shared by the whole process, so the
 * cache tests keep the returned pointers and compare addresses to tell reuse from a rebuild.
 * Cancelling is driven by a flag or by a callback that counts its questions.
 */
#include "punctuation/source_tokens.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace murmlet {
namespace {

// Ranges are half-open byte offsets into tokens.text and are read in stored order, so the expected
// lists must name them in that order.
std::vector<std::string> protected_texts(const SourceTokens& tokens) {
  std::vector<std::string> texts;
  for (ByteRange r : tokens.protected_ranges) texts.emplace_back(tokens.text.substr(r.start, r.end - r.start));
  return texts;
}

// Words carry their own protected flag, so this list can reach past the ranges: for "new york's"
// the range is "new york", while the second word is "york's".
std::vector<std::string> protected_words(const SourceTokens& tokens) {
  std::vector<std::string> words;
  for (const SourceWord& w : tokens.words) {
    if (w.is_protected) words.emplace_back(w.text);
  }
  return words;
}

std::vector<std::string> known_names(const SourceTokens& tokens) {
  return {tokens.known_names.begin(), tokens.known_names.end()};
}

struct TokenCase {
  std::string name;
  std::string text;
  std::vector<PunctuationTerm> terms;
  std::vector<std::string> ranges;
  std::vector<std::string> words;
  std::vector<std::string> names = {};
};

TEST(SourceTokens, ProtectsQuotesCodeNumbersAddressesAndTerms) {
  // The fields are the spoken form, the written form and the enabled flag; with an empty written
  // form just the spoken one is matched.
  const std::vector<PunctuationTerm> new_york = {{"New York", "", true}};
  // One range may hold several words: COVID-19 gives a single range, the words COVID and 19, and
  // the known name covid in lower case. The literals with a curly apostrophe before Brien are cut
  // in two because a hex escape takes in the hex digits after it, and B is one.
  const TokenCase cases[] = {
      {"single-quoted span", "He said 'hello there' and left", {}, {"'hello there'"}, {"hello", "there"}},
      {"apostrophe opens nothing", "we don't stop", {}, {}, {}},
      {"unclosed double quote", "she said \"stop it now", {}, {"\"stop it now"}, {"stop", "it", "now"}},
      {"clock time", "Meet at 3:30", {}, {"3:30"}, {"3", "30"}},
      {"number list", "1, 2, 3", {}, {"1, 2, 3"}, {"1", "2", "3"}},
      {"code-like pieces",
       "iPhone COVID-19 mp3 a+b file_name a/b",
       {},
       {"iPhone", "COVID-19", "mp3", "a+b", "file_name", "a/b"},
       {"iPhone", "COVID", "19", "mp3", "a", "b", "file", "name", "a", "b"},
       {"covid"}},
      {"web prefix", "visit www.example.org today", {}, {"www.example.org"}, {"www", "example", "org"}},
      {"inner capital after a curly apostrophe",
       "ask O\xE2\x80\x99"
       "Brien",
       {},
       {"O\xE2\x80\x99"
        "Brien"},
       {"O\xE2\x80\x99"
        "Brien"},
       {"o\xE2\x80\x99"
        "brien"}},
      {"plain contraction and possessive", "rock'n'roll dogs' bowls", {}, {}, {}},
      {"em dash splits a word", "it was well\xE2\x80\x94known", {}, {}, {}},
      {"hyphen joins words", "a well-known fact", {}, {"well-known"}, {"well", "known"}},
      {"inline code", "run `ls -la` now", {}, {"`ls -la`"}, {"ls", "la"}},
      {"only marks", "... !!! --", {}, {}, {}},
      {"empty text", "", {}, {}, {}},
      // Spoken addresses: protected when the address runs on or a cue asks to keep it.
      {"address that runs on",
       "email me at john at example dot com slash docs",
       {},
       {"email me at john at example dot com"},
       {"email", "me", "at", "john", "at", "example", "dot", "com"}},
      {"address after a hedge",
       "maybe email me at john at example dot com",
       {},
       {"email me at john at example dot com"},
       {"email", "me", "at", "john", "at", "example", "dot", "com"}},
      {"address that ends cleanly", "email me at john at example dot com tomorrow", {}, {}, {}},
      {"half-read e-mail address", "email me at john at example", {}, {"john at example"}, {"john", "at", "example"}},
      {"address on an indented line", "    email me at john at example dot com slash docs", {}, {}, {}},
      // Terms match literally, ignoring case, from a word's start to a word's end or its "'s".
      {"term before 's", "we saw new york's parks", new_york, {"new york"}, {"new", "york's"}},
      {"term before curly 's",
       "we saw New York\xE2\x80\x99s parks",
       new_york,
       {"New York"},
       {"New", "York\xE2\x80\x99s"},
       {"new", "york\xE2\x80\x99s"}},
      // A capital after the apostrophe is an inner capital: that piece is protected as well.
      {"term before straight 'S", "see new york'S parks", new_york, {"new york'S"}, {"new", "york'S"}},
      {"term before curly 'S",
       "see new york\xE2\x80\x99S parks",
       new_york,
       {"new york\xE2\x80\x99S"},
       {"new", "york\xE2\x80\x99S"}},
      {"all capitals are inner capitals",
       "SEE NEW YORK",
       {},
       {"SEE", "NEW", "YORK"},
       {"SEE", "NEW", "YORK"},
       {"new", "york"}},
      {"term inside a longer word", "new yorkers and newyorkers", new_york, {}, {}},
      {"term starting inside a word", "newyork city", {{"york", "", true}}, {}, {}},
      {"term folds non-ASCII case",
       "in Z\xC3\x9CRICH now",
       {{"z\xC3\xBCrich", "", true}},
       {"Z\xC3\x9CRICH"},
       {"Z\xC3\x9CRICH"},
       {"z\xC3\xBCrich"}},
      {"disabled term", "we saw new york", {{"New York", "", false}}, {}, {}},
      {"written form of a term", "ask dr. who now", {{"doctor who", "Dr. Who", true}}, {"dr. who"}, {"dr", "who"}},
      {"dot of a term is literal", "say axb now", {{"a.b", "", true}}, {}, {}},
      {"brackets of a term are literal", "x marks", {{"(x)", "", true}}, {}, {}},
      {"plus signs of a term are literal", "ccc here", {{"C++", "", true}}, {}, {}},
      // Consecutive numbers joined by an allowed separator are one group.
      {"number group by hyphen", "from 1 - 2", {}, {"1 - 2"}, {"1", "2"}},
      {"number group by en dash", "from 1 \xE2\x80\x93 2", {}, {"1 \xE2\x80\x93 2"}, {"1", "2"}},
      {"number group by slash", "from 1 / 2", {}, {"1 / 2"}, {"1", "2"}},
      {"number group by colon", "from 1 : 2", {}, {"1 : 2"}, {"1", "2"}},
      {"number group by period", "from 1 . 2", {}, {"1 . 2"}, {"1", "2"}},
      {"number group by comma", "from 1 , 2", {}, {"1 , 2"}, {"1", "2"}},
      {"number group by space", "from 1 2", {}, {"1 2"}, {"1", "2"}},
      {"no group across an em dash", "from 1 \xE2\x80\x94 2", {}, {"1", "2"}, {"1", "2"}},
      // A piece without any word is protected as a numeric piece.
      {"no group across a plus", "from 1 + 2", {}, {"1", "+", "2"}, {"1", "2"}},
      // Known names: capitalised in mid-sentence, not after a sentence end.
      {"name after a comma", "we went then, Paris", {}, {}, {}, {"paris"}},
      {"capital after a period", "the end. Then we left", {}, {}, {}},
      {"capital after a colon or quote", "note: Then \"So", {}, {"\"So"}, {"So"}},
  };
  const std::atomic<bool> stop{false};
  for (const TokenCase& c : cases) {
    auto tokens = tokenize_for_punctuation(c.text, c.terms, stop);
    ASSERT_TRUE(tokens.has_value()) << c.name;
    EXPECT_EQ(protected_texts(*tokens), c.ranges) << c.name;
    EXPECT_EQ(protected_words(*tokens), c.words) << c.name;
    EXPECT_EQ(known_names(*tokens), c.names) << c.name;
  }
}

TEST(SourceTokens, GivesGapsAfterWords) {
  // The opening bracket comes before the first word and so belongs to no gap; the two spaces after
  // the comma must survive in the gap of word 0.
  const std::string text = "(Hello,  world) ok.";
  const std::atomic<bool> stop{false};
  auto tokens = tokenize_for_punctuation(text, {}, stop);
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->words.size(), 3u);
  EXPECT_EQ(gap_after_word(*tokens, 0), ",  ");
  EXPECT_EQ(gap_after_word(*tokens, 2), ".");
  // The word range is half-open: 1 to 3 gives the texts after words 1 and 2, without the words
  // themselves, and 1 to 1 gives nothing.
  EXPECT_EQ(token_texts_in_range(*tokens, 1, 3), (std::vector<std::string>{") ", "."}));
  EXPECT_TRUE(token_texts_in_range(*tokens, 1, 1).empty());
}

// The check after the labels compares a new text with the scanned one: it must answer as the
// comparison of the two texts does.
TEST(SourceTokens, ATextHasTheTokensWordsExactlyWhenTheTwoTextsHaveTheSameWords) {
  struct Case {
    std::string source;
    std::string text;
    bool same;
  };
  // Case is folded beyond ASCII and marks are ignored, but an apostrophe inside a word counts:
  // "Don t" is two words where "don't" is one. A text made of marks has no words, so it equals the
  // empty text.
  const Case cases[] = {
      {"hello there my friend", "Hello, there my friend.", true},
      {"don't stop", "Don't stop!", true},
      {"\xC3\xBC"
       "ber caf\xC3\xA9",
       "\xC3\x9C"
       "ber, CAF\xC3\x89.",
       true},
      {"hello there", "Hello there friend", false},
      {"hello there friend", "Hello there", false},
      {"hello there", "Hello, where", false},
      {"don't stop", "Don t stop", false},
      {"it's 42 o'clock", "It's 42, O'clock.", true},
      {"rock'n'roll now", "Rock'n'roll, now.", true},
      {"rock'n'roll", "rock'n roll", false},
      {"end'", "End'.", true},
      {"", "", true},
      {"", "...", true},
      {"...", "word", false},
  };
  const std::atomic<bool> stop{false};
  for (const Case& c : cases) {
    auto tokens = tokenize_for_punctuation(c.source, {}, stop);
    ASSERT_TRUE(tokens) << c.source;
    EXPECT_EQ(same_words_as_tokens(*tokens, c.text), c.same) << c.source << " / " << c.text;
    EXPECT_EQ(same_words_ignoring_marks(c.source, c.text), c.same) << c.source << " / " << c.text;
  }
}

TEST(SourceTokens, StopsWhenAskedAtTheStartAndDuringTheScan) {
  const std::string text = "email me at john at example dot com and more words here";
  std::atomic<bool> stopped{true};
  auto at_start = tokenize_for_punctuation(text, {}, stopped);
  ASSERT_FALSE(at_start.has_value());
  EXPECT_EQ(at_start.error(), PunctuationErrorKind::Cancelled);
  // Every later question answers stop, whichever step asks.
  for (int allowed = 1; allowed < 40; ++allowed) {
    // Counts the questions of one run. With allowed at 3 the first three are answered "go on" and
    // the fourth and later ones "stop".
    int asked = 0;
    auto result = tokenize_for_punctuation(text, {}, StopRequested([&] { return ++asked > allowed; }));
    if (result.has_value()) {
      // A finished scan is right only if it was not told to stop; a count above the allowance
      // would mean that a step ignored the answer.
      EXPECT_LE(asked, allowed) << allowed;
    } else {
      EXPECT_EQ(result.error(), PunctuationErrorKind::Cancelled) << allowed;
    }
  }
}

TEST(SourceTokens, TermPatternTextsTakeEnabledNonEmptyForms) {
  // Covers four shapes of a term: both forms, disabled, no spoken form, no written form. The
  // result keeps list order, with the spoken form ahead of the written one.
  const std::vector<PunctuationTerm> terms = {
      {"gpt four", "GPT-4", true}, {"off", "Off", false}, {"", "Kubernetes", true}, {"murmlet", "", true}};
  EXPECT_EQ(term_pattern_texts(terms), (std::vector<std::string>{"gpt four", "GPT-4", "Kubernetes", "murmlet"}));
}

struct MergeCase {
  std::string name;
  std::vector<ByteRange> ranges;
  std::vector<ByteRange> merged;
};

TEST(SourceTokens, MergesOverlappingRangesAndKeepsTouchingOnesApart) {
  const std::string text = "abcdefghijklmnop";
  // Input order does not matter: 3-8 and 0-5 share bytes 3 and 4 and become 0-8. 0-3 and 3-6 share
  // no byte, because the end is exclusive, and stay two. In the chain, 0-4 grows to 7 and then to
  // 9.
  const MergeCase cases[] = {
      {"overlapping", {{3, 8}, {0, 5}}, {{0, 8}}},
      {"nested", {{2, 4}, {0, 10}}, {{0, 10}}},
      {"touching", {{3, 6}, {0, 3}}, {{0, 3}, {3, 6}}},
      {"equal", {{2, 4}, {2, 4}}, {{2, 4}}},
      {"chain", {{0, 4}, {3, 7}, {6, 9}, {12, 16}}, {{0, 9}, {12, 16}}},
      {"none", {}, {}},
  };
  for (const MergeCase& c : cases) {
    auto merged = merge_protected_ranges(text, c.ranges);
    ASSERT_TRUE(merged.has_value()) << c.name;
    EXPECT_EQ(*merged, c.merged) << c.name;
  }
}

TEST(SourceTokens, RejectsEmptyOutsideOrSplitCharacterRanges) {
  const std::string text = "caf\xC3\xA9 ok";
  // The é takes bytes 3 and 4 and the text is 8 bytes long. In turn the ranges are empty,
  // reversed, past the end, ending inside the é, and starting inside it.
  const std::vector<std::vector<ByteRange>> bad = {{{2, 2}}, {{5, 3}}, {{0, 9}}, {{0, 4}}, {{4, 6}}};
  for (const std::vector<ByteRange>& ranges : bad) {
    auto merged = merge_protected_ranges(text, ranges);
    ASSERT_FALSE(merged.has_value()) << ranges.front().start << "-" << ranges.front().end;
    EXPECT_EQ(merged.error(), PunctuationErrorKind::Output);
  }
  EXPECT_TRUE(merge_protected_ranges(text, {{3, 5}, {0, 8}}).has_value());
}

TEST(TermPatternCache, ReusesTheSetForTheSameListAndRebuildsForAnother) {
  const std::atomic<bool> stop{false};
  const std::vector<PunctuationTerm> first = {{"alpha beta", "Alpha-Beta", true}};
  // Another vector with equal content: reuse has to go by the terms, not by the address of the
  // list.
  const std::vector<PunctuationTerm> copy = first;
  const std::vector<PunctuationTerm> other = {{"alpha beta", "Alpha-Beta", true}, {"gamma", "", true}};
  auto a = compile_term_patterns(first, stop);
  auto b = compile_term_patterns(copy, stop);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get());
  // Patterns are counted per form: one term with two forms makes 2, and "gamma" without a written
  // form adds 1.
  EXPECT_EQ(term_pattern_count(**a), 2u);
  auto c = compile_term_patterns(other, stop);
  ASSERT_TRUE(c.has_value());
  // The first set is still held here, so its memory cannot have been given to the new one, and
  // differing addresses do mean differing sets.
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ(term_pattern_count(**c), 3u);
  // The replaced set stays usable by whoever still holds it.
  EXPECT_EQ(term_pattern_count(**a), 2u);
}

TEST(TermPatternCache, TermThatIsNotTextIsAConfigFault) {
  const std::atomic<bool> stop{false};
  // The byte FF cannot occur in UTF-8. It stands in the second form, so a valid first form does
  // not rescue the term.
  const std::vector<PunctuationTerm> broken = {{"ok",
                                                "bad\xFF"
                                                "bytes",
                                                true}};
  auto set = compile_term_patterns(broken, stop);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), PunctuationErrorKind::Config);
  // The scan passes the fault on and gives no tokens, even though the text contains the valid form
  // "ok".
  auto tokens = tokenize_for_punctuation("ok then", broken, stop);
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error(), PunctuationErrorKind::Config);
}

TEST(TermPatternCache, StopDuringTheCompileCancelsAndKeepsTheOldSet) {
  const std::atomic<bool> stop{false};
  const std::vector<PunctuationTerm> kept = {{"kept", "", true}};
  auto old_set = compile_term_patterns(kept, stop);
  ASSERT_TRUE(old_set.has_value());
  const std::vector<PunctuationTerm> many = {{"one", "two", true}, {"three", "four", true}};
  // Questions one and two are let through, so the compile breaks off before the second term, with
  // the first already handled.
  int asked = 0;
  // The first question comes once the cache is held, then one before each term.
  auto cancelled = compile_term_patterns(many, StopRequested([&] { return ++asked > 2; }));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), PunctuationErrorKind::Cancelled);
  EXPECT_EQ(asked, 3);
  auto again = compile_term_patterns(kept, stop);
  ASSERT_TRUE(again.has_value());
  // A half-built set stored over the old one would force a new compile here, and as old_set is
  // still held the address would differ.
  EXPECT_EQ(again->get(), old_set->get());
}

TEST(TermPatternCache, TakesOverAPoisonedLockWithItsData) {
  const std::atomic<bool> stop{false};
  const std::vector<PunctuationTerm> terms = {{"poison pill", "", true}};
  auto before = compile_term_patterns(terms, stop);
  ASSERT_TRUE(before.has_value());
  try {
    // The guard lives inside the try block, so the throw destroys it while the exception is on its
    // way; that marks the lock poisoned and also frees it for the compile below.
    auto guard = lock(term_pattern_cache());
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {}
  ASSERT_TRUE(is_poisoned(term_pattern_cache()));
  auto after = compile_term_patterns(terms, stop);
  ASSERT_TRUE(after.has_value());
  // The same address shows that the cached data was kept and not emptied with the takeover.
  EXPECT_EQ(after->get(), before->get());
  auto tokens = tokenize_for_punctuation("a poison pill here", terms, stop);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(protected_texts(*tokens), (std::vector<std::string>{"poison pill"}));
}

TEST(TermPatternCache, ThreadsAlternatingTwoListsEachGetTheirOwnProtections) {
  const std::string text = "alpha beta and gamma delta";
  const std::vector<PunctuationTerm> lists[2] = {{{"Alpha Beta", "", true}}, {{"gamma delta", "", true}}};
  const std::vector<std::string> expected[2] = {{"alpha beta"}, {"gamma delta"}};
  const std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Threads with even and odd numbers ask for opposite lists in the same round, which keeps
        // the single cached set changing under the others.
        int which = (round + t) % 2;
        auto tokens = tokenize_for_punctuation(text, lists[which], stop);
        if (!tokens || protected_texts(*tokens) != expected[which]) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace murmlet
