#include "cleanup/source_words.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

// Failures show a word's fields rather than its bytes.
void PrintTo(const SourceWord& w, std::ostream* out) {
  *out << "{" << w.start << ", " << w.end << ", " << w.core_start << ", " << w.core_end << ", "
       << (w.is_protected ? "protected" : "-") << ", " << (w.literal ? "literal" : "-") << "}";
}

namespace {

// The cleanup job check with a stop flag that a user raises just before the n-th ask (never when
// n is 0); `asks` counts every ask.
struct StoppingJob {
  std::size_t stop_at = 0;
  std::size_t asks = 0;
  LocalJobControl control{.stop = std::make_shared<std::atomic<bool>>(false)};

  InterruptCheck check() {
    return [this]() -> Result<void> {
      if (++asks == stop_at) control.stop->store(true, std::memory_order_release);
      return check_local_job_interrupt(control);
    };
  }
};

constexpr std::string_view kStopped = "Local cleanup stopped.";

std::vector<SourceWord> split(std::string_view text) {
  auto words = split_source_words(text);
  EXPECT_TRUE(words) << text;
  return words ? *words : std::vector<SourceWord>{};
}

SourceWord first_word(std::string_view text) {
  std::vector<SourceWord> words = split(text);
  EXPECT_EQ(words.size(), 1u) << text;
  return words.empty() ? SourceWord{} : words.front();
}

TEST(SourceWords, SplitsWordsWithTheirCoresAndMarks) {
  struct Case {
    std::string text;
    std::vector<SourceWord> words;  // start, end, core_start, core_end, protected, literal
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      // The opening quote makes its word literal, the open quote presets the next one, which
      // holds the closing quote; after it the flag is off again.
      {"he said \u201Cstop now\u201D twice",
       {{0, 2, 0, 2, false, false},
        {3, 7, 3, 7, false, false},
        {8, 15, 8, 15, true, true},
        {16, 22, 16, 22, true, true},
        {23, 28, 23, 28, false, false}}},
      // Apostrophes between letters are part of their words.
      {"it's Bob's", {{0, 4, 0, 4, false, false}, {5, 10, 5, 10, false, false}}},
      // The quote opened after "(" cannot close before ")", so it stays open to the end.
      {"('maybe') and more", {{0, 9, 1, 8, true, true}, {10, 13, 10, 13, true, true}, {14, 18, 14, 18, true, true}}},
      {"...", {{0, 3, 3, 3, true, false}}},
      {"\u2026", {{0, 3, 3, 3, true, false}}},
      {"!?", {{0, 2, 2, 2, true, false}}},
      {"a ,.;(\u2026) b", {{0, 1, 0, 1, false, false}, {2, 10, 10, 10, true, false}, {11, 12, 11, 12, false, false}}},
      {"end...", {{0, 6, 0, 3, false, false}}},
      {"(end\u2026)", {{0, 8, 1, 4, false, false}}},
      {"iPhone NASA x86 Hello",
       {{0, 6, 0, 6, true, false},
        {7, 11, 7, 11, true, false},
        {12, 15, 12, 15, true, false},
        {16, 21, 16, 21, false, false}}},
      // At the start of the text a straight quote opens a quotation.
      {"'twas", {{0, 5, 0, 5, true, true}}},
      {"don't", {{0, 5, 0, 5, false, false}}},
      // A right quotation mark never opens one: this is an apostrophe, and only a straight one at
      // an edge of the core protects the word.
      {"\u2019tis", {{0, 6, 0, 6, false, false}}},
      {"caf\u00E9 \u00C9lan", {{0, 5, 0, 5, false, false}, {6, 11, 6, 11, false, false}}},
      // Line breaks, a no-break space and an ideographic space all separate words.
      {"a\r\nb", {{0, 1, 0, 1, false, false}, {3, 4, 3, 4, false, false}}},
      {"a\u00A0b", {{0, 1, 0, 1, false, false}, {3, 4, 3, 4, false, false}}},
      {"a\u3000b", {{0, 1, 0, 1, false, false}, {4, 5, 4, 5, false, false}}},
      // A closed code span ends with its word; an unclosed one runs to the end of the text.
      {"`x` y", {{0, 3, 0, 3, true, true}, {4, 5, 4, 5, false, false}}},
      {"run `ls -la now",
       {{0, 3, 0, 3, false, false},
        {4, 7, 4, 7, true, true},
        {8, 11, 8, 11, true, true},
        {12, 15, 12, 15, true, true}}},
      // A closing quote may be followed by "!"; the word after it is plain again.
      {"\u2018wow\u2019! ok", {{0, 10, 0, 9, true, true}, {11, 13, 11, 13, false, false}}},
      // A left quotation mark never closes one, so the quote stays open.
      {"\u2018x\u2018 y", {{0, 7, 0, 7, true, true}, {8, 9, 8, 9, true, true}}},
      // Quotes of the other kind inside an open one do not close it.
      {"\"a 'b' c\" d",
       {{0, 2, 0, 2, true, true}, {3, 6, 3, 6, true, true}, {7, 9, 7, 9, true, true}, {10, 11, 10, 11, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = split_source_words(c.text);
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, c.words);
  }
}

TEST(SourceWords, SplittingStopsAtEveryAskWithTheJobMessage) {
  // 120 words of 5 bytes: once before, after 256 and 512 characters, and twice for each word.
  std::string text;
  for (int i = 0; i < 120; ++i) text += "word ";
  StoppingJob counting;
  auto all = split_source_words(text, counting.check());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 120u);
  EXPECT_EQ(counting.asks, 1u + 2u + 2u * 120u);

  // A short text with punctuation and quotes, where the word asks and the character asks mix.
  const std::string mixed = "He said \u201Cno\u201D, twice... " + std::string(300, 'x') + " (end)";
  for (const std::string& source : {text, mixed}) {
    StoppingJob total;
    ASSERT_TRUE(split_source_words(source, total.check()));
    for (std::size_t n = 1; n <= total.asks; ++n) {
      StoppingJob job{.stop_at = n};
      auto words = split_source_words(source, job.check());
      ASSERT_FALSE(words) << n;
      EXPECT_EQ(words.error().message, kStopped) << n;
      EXPECT_EQ(job.asks, n);
    }
  }
}

TEST(SourceRevision, IsFnv1aOfTheBytesAsSixteenHexDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "rcbf29ce484222325"},       {"abc", "re71fa2190541574b"}, {"a", "raf63dc4c8601ec8c"},
      {"foobar", "r85944171f73967e8"}, {"baa", "r0039231913392937"},  // leading zero digits are kept
  };
  for (const auto& [text, revision] : cases) {
    auto computed = compute_source_revision(text);
    ASSERT_TRUE(computed) << text;
    EXPECT_EQ(*computed, revision) << text;
  }
  // Blocks are an interrupt boundary only: a long text hashes as one byte string.
  std::string long_text(1000, 'q');
  long_text[700] = 'z';
  auto once = compute_source_revision(long_text);
  auto again = compute_source_revision(long_text, [] { return ok(); });
  ASSERT_TRUE(once && again);
  EXPECT_EQ(*once, *again);
  EXPECT_NE(*once, *compute_source_revision(std::string(1000, 'q')));
}

TEST(SourceRevision, AsksBeforeEveryBlockAndOnceAfterTheLast) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 2}, {255, 2}, {256, 2}, {257, 3}, {1000, 5}};
  for (const auto& [length, asks] : cases) {
    const std::string text(length, 'a');
    StoppingJob counting;
    ASSERT_TRUE(compute_source_revision(text, counting.check()));
    EXPECT_EQ(counting.asks, asks) << length;
    for (std::size_t n = 1; n <= asks; ++n) {
      StoppingJob job{.stop_at = n};
      auto revision = compute_source_revision(text, job.check());
      ASSERT_FALSE(revision) << length << " " << n;
      EXPECT_EQ(revision.error().message, kStopped);
    }
  }
}

TEST(CleanupEdits, NewEditCopiesItsSourceRange) {
  const std::string text = "caf\u00E9 au lait";
  CleanupEdit edit = new_cleanup_edit(text, 0, 5, "Caf\u00E9", "local_model_case", "r0000000000000001");
  EXPECT_EQ(edit, (CleanupEdit{0, 5, "caf\u00E9", "Caf\u00E9", "local_model_case", "r0000000000000001"}));
  EXPECT_EQ(new_cleanup_edit(text, 13, 13, ".", "terminal_period", "r1").source, "");
}

TEST(CleanupEdits, ApplyInOrderOrRefuseTheWholeList) {
  const std::string text = "abcdefghijkl";
  auto edit = [&](std::size_t start, std::size_t end, std::string replacement) {
    return new_cleanup_edit(text, start, end, replacement, "test", "r");
  };
  // Built by hand: these ranges are not ones new_cleanup_edit may be given.
  auto with_source = [](std::uint64_t start, std::uint64_t end, std::string source) {
    return CleanupEdit{start, end, std::move(source), "X", "test", "r"};
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<CleanupEdit> edits;
    std::optional<std::string> result;  // none: refused
  };
  const std::string accented = "a\u00E9 b";
  CleanupEdit inside_character = new_cleanup_edit(accented, 0, 2, "", "test", "r");
  inside_character.source = "a\xC3";
  CleanupEdit starts_inside = new_cleanup_edit(accented, 2, 3, "", "test", "r");
  starts_inside.source = "\xA9";
  const Case cases[] = {
      {"no edits", text, {}, text},
      {"an insertion and a deletion at one place", text, {edit(4, 4, "."), edit(4, 9, "")}, "abcd.jkl"},
      {"the same, listed the other way round", text, {edit(4, 9, ""), edit(4, 4, ".")}, "abcd.jkl"},
      {"an insertion at the start of a replacement", text, {edit(4, 9, "X"), edit(4, 4, ".")}, "abcd.Xjkl"},
      {"equal keys keep their order", text, {edit(3, 3, "1"), edit(3, 3, "2")}, "abc12defghijkl"},
      {"equal keys the other way round", text, {edit(3, 3, "2"), edit(3, 3, "1")}, "abc21defghijkl"},
      {"edits that only touch", text, {edit(6, 8, "_"), edit(2, 6, "-"), edit(12, 12, "!")}, "ab-_ijkl!"},
      {"an edit at the end", text, {edit(11, 12, "L")}, "abcdefghijkL"},
      {"overlapping ranges", text, {edit(2, 6, "X"), edit(5, 8, "Y")}, std::nullopt},
      {"a range inside another", text, {edit(2, 8, "X"), edit(3, 4, "Y")}, std::nullopt},
      {"a range ending inside a character", accented, {inside_character}, std::nullopt},
      {"a range starting inside a character", accented, {starts_inside}, std::nullopt},
      {"a source that differs in one byte", text, {with_source(0, 3, "abd")}, std::nullopt},
      {"a range past the end", text, {with_source(10, 13, "kl")}, std::nullopt},
      {"a start past the end", text, {with_source(13, 13, "")}, std::nullopt},
      {"an end before the start", text, {with_source(5, 4, "")}, std::nullopt},
      {"one bad edit among good ones", text, {edit(0, 1, "A"), with_source(4, 5, "x"), edit(8, 9, "I")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = apply_cleanup_edits(c.text, c.edits);
    if (c.result) {
      ASSERT_TRUE(applied) << applied.error().message;
      EXPECT_EQ(*applied, *c.result);
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().message, kCleanupEditMismatchMessage);
    }
  }
}

TEST(CleanupEdits, ApplyingStopsAtEveryAskWithTheJobMessage) {
  const std::string text = "one two three";
  const std::vector<CleanupEdit> edits = {new_cleanup_edit(text, 0, 1, "O", "test", "r"),
                                          new_cleanup_edit(text, 13, 13, ".", "test", "r"),
                                          new_cleanup_edit(text, 4, 7, "", "test", "r")};
  StoppingJob counting;
  auto applied = apply_cleanup_edits(text, edits, counting.check());
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, "One  three.");
  EXPECT_EQ(counting.asks, 1u + edits.size() + 1u);
  for (std::size_t n = 1; n <= counting.asks; ++n) {
    StoppingJob job{.stop_at = n};
    auto stopped = apply_cleanup_edits(text, edits, job.check());
    ASSERT_FALSE(stopped) << n;
    EXPECT_EQ(stopped.error().message, kStopped) << n;
  }
}

TEST(WordTests, EditableWordsAreLettersOrOneNumber) {
  const std::pair<std::string, bool> cases[] = {
      {"1e3", true},       {"+5", true},        {"-0.5", true},    {".5", true},
      {"5.", true},        {"inf", true},       {"NaN", true},     {"-inf", true},
      {"+Infinity", true}, {"-nan", true},      {"1e999", true},   {"+.5e-3", true},
      {"1,000", false},    {"+-5", false},      {"+", false},      {"1e", false},
      {"0x10", false},     {"5$", false},       {"x86", false},    {"don\u2019t", true},
      {"don't", true},     {"caf\u00E9", true}, {"\u00AAb", true}, {"\u00B5m", true},
      {"NASA", true},     // the protected mark does not enter this test
      {"\"ok\"", false},  // literal
      {"...", false},     // empty core
      {"(\u2026)", false},
  };
  for (const auto& [text, editable] : cases) {
    EXPECT_EQ(is_editable_word(text, first_word(text)), editable) << text;
  }
  // A word inside a quotation is literal wherever its own characters are.
  const std::string quoted = "\"say yes\"";
  std::vector<SourceWord> words = split(quoted);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_FALSE(is_editable_word(quoted, words[0]));
  EXPECT_FALSE(is_editable_word(quoted, words[1]));
}

TEST(WordTests, PauseMarksAreRunsOfDotsAndEllipses) {
  const std::pair<std::string, bool> cases[] = {
      {".", false},           {"..", true}, {"...", true}, {"\u2026", true}, {".\u2026", true},
      {"\u2026\u2026", true}, {"", false},  {"!.", false}, {"..!", false},   {". .", false},
  };
  for (const auto& [mark, pause] : cases) EXPECT_EQ(is_pause_mark(mark), pause) << mark;
}

TEST(WordTests, CaseMappingsAreFullAndLocaleIndependent) {
  const std::pair<std::string, std::string> capitalized[] = {
      {"\u00DFa", "SSa"},      // ß becomes two letters
      {"\u01C6x", "\u01C4x"},  // upper case Ǆ, not title case ǅ
      {"\u00E9lan", "\u00C9lan"},
      {"istanbul", "Istanbul"},  // no Turkish dotted capital
      {"hello World", "Hello World"},
      {"", ""},
      {"1st", "1st"},
  };
  for (const auto& [text, result] : capitalized) EXPECT_EQ(capitalize_first(text), result) << text;

  const std::pair<std::string, std::string> lowered[] = {
      {"HeLLo.", "hello"},
      {"(\u00C9LAN),", "\u00E9lan"},
      {"\u0130stanbul", "i\u0307stanbul"},  // the root locale keeps the dot as a combining mark
      {"\u1E9E", "\u00DF"},
      {"...", ""},
  };
  for (const auto& [text, result] : lowered) EXPECT_EQ(lowercase_core(text, first_word(text)), result) << text;
}

TEST(WordTests, AbbreviationsAreKnownShortFormsAndSingleCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"Dr", true},   {"ST", true},  {"VS", true},   {"mrs", true},
      {"Prof", true}, {"etc", true}, {"a", false},   {"A", false},
      {"I", false},   {"i", false},  {"x", true},    {"\u00E9", true},
      {"ab", false},  {"", false},   {"drs", false}, {"\u00E9\u00E9", false},
  };
  for (const auto& [core, abbreviation] : cases) EXPECT_EQ(is_abbreviation(core), abbreviation) << core;
}

TEST(WordTests, SentenceBreaksAndCommasReadTrailingPunctuationAndGaps) {
  const std::string text = "one two. three\nfour five! six, seven\r\neight";
  const std::vector<SourceWord> words = split(text);
  ASSERT_EQ(words.size(), 8u);
  struct Range {
    std::size_t first, last;
    bool result;
  };
  const Range breaks[] = {
      {0, 1, false},                 // a space after "one"
      {1, 2, true},                  // "." in the trailing punctuation of "two."
      {2, 3, true},                  // a line feed in the gap
      {3, 4, false}, {4, 5, true},   // "!"
      {5, 6, false},                 // a comma is no break
      {6, 7, true},                  // a carriage return in the gap
      {7, 8, false},                 // the last word has no gap
      {0, 8, true},  {2, 2, false},  // first = last
      {5, 1, false},                 // first > last
  };
  for (const Range& r : breaks) {
    EXPECT_EQ(has_sentence_break(text, words, r.first, r.last), r.result) << r.first << ".." << r.last;
  }
  EXPECT_FALSE(comma_before(text, words, 0));
  EXPECT_TRUE(comma_after(text, words, 5));  // "six,"
  EXPECT_TRUE(comma_before(text, words, 6));
  EXPECT_FALSE(comma_after(text, words, 6));
  EXPECT_FALSE(comma_before(text, words, 5));
  EXPECT_FALSE(comma_after(text, words, 7));

  // Words taken from elsewhere can leave the marks in the gaps: "a" and "b" of "a.b", "a,b" and
  // "a\rb", and a last word "a" followed by "." or "," that lies in no gap.
  const std::vector<SourceWord> pair = {{0, 1, 0, 1, false, false}, {2, 3, 2, 3, false, false}};
  const std::vector<SourceWord> last = {{0, 1, 0, 1, false, false}};
  EXPECT_TRUE(has_sentence_break("a.b", pair, 0, 1));
  EXPECT_TRUE(has_sentence_break("a\rb", pair, 0, 1));
  EXPECT_FALSE(has_sentence_break("a,b", pair, 0, 1));
  EXPECT_FALSE(has_sentence_break("a.", last, 0, 1));
  EXPECT_TRUE(comma_after("a,b", pair, 0));
  EXPECT_TRUE(comma_before("a,b", pair, 1));
  EXPECT_FALSE(comma_after("a.b", pair, 0));
  EXPECT_FALSE(comma_after("a,", last, 0));
}

}  // namespace
}  // namespace murmlet::cleanup
