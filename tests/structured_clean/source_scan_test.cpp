/*
 * Tests how a text is cut at white space into pieces, each with a core left after trimming
 * punctuation and a flag for code or quotation. One table drives both find_quoted_spans and
 * scan_source_tokens, so the spans and the flags are checked against the same text. Further tests
 * stop the scan at each of its questions and check the trimming and inner-capital helpers on
 * single words. Offsets count bytes, so a character beyond ASCII moves later positions by more
 * than one.
 */
#include "structured_clean/source_scan.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// The largest size_t value cannot be an offset in these texts, so it can mark a core that starts
// where its piece does.
constexpr std::size_t kSameAsPiece = static_cast<std::size_t>(-1);

// Only the start is listed; the loop derives the end from the piece's length. A core_start is
// needed just where leading punctuation is trimmed, as in "(hello)," whose piece starts at 0 and
// core at 1.
struct Piece {
  std::size_t start;
  std::string piece;
  std::string core;
  bool in_code_or_quote;
  std::size_t core_start = kSameAsPiece;
};

struct ScanCase {
  std::string name;
  std::string text;
  // Spans include their quote marks, and an unclosed quote runs to the end of the text. Indented
  // code and quotation lines add no span here, although their pieces are still flagged.
  std::vector<QuotedSpan> spans;
  std::vector<Piece> pieces;
};

TEST(SourceScan, FindsQuotedSpansAndMarksThePiecesInThem) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // written in one piece, \xA0 followed by b would read as a single longer escape. The piece "..."
  // has an empty core at 21, the piece's end, because trimming from the front passes all three
  // periods from 18 on.
  const ScanCase cases[] = {
      {"single quotes",
       "He said 'hello there' and left",
       {{8, 21}},
       {{0, "He", "He", false},
        {3, "said", "said", false},
        {8, "'hello", "'hello", true},
        {15, "there'", "there'", true},
        {22, "and", "and", false},
        {26, "left", "left", false}}},
      {"apostrophe in a word",
       "I don't know",
       {},
       {{0, "I", "I", false}, {2, "don't", "don't", false}, {8, "know", "know", false}}},
      {"apostrophe after a letter beyond ASCII",
       "caf\xC3\xA9's 'x'",
       {{8, 11}},
       {{0, "caf\xC3\xA9's", "caf\xC3\xA9's", false}, {8, "'x'", "'x'", true}}},
      {"apostrophe after a digit, then an unclosed quote",
       "the 90's 'x",
       {{9, 11}},
       {{0, "the", "the", false}, {4, "90's", "90's", false}, {9, "'x", "'x", true}}},
      {"unclosed double quote",
       "say \"hi there",
       {{4, 13}},
       {{0, "say", "say", false}, {4, "\"hi", "\"hi", true}, {8, "there", "there", true}}},
      {"backtick runs of different lengths",
       "a ``x ` y`` b `c`",
       {{2, 11}, {14, 17}},
       {{0, "a", "a", false},
        {2, "``x", "``x", true},
        {6, "`", "`", true},
        {8, "y``", "y``", true},
        {12, "b", "b", false},
        {14, "`c`", "`c`", true}}},
      {"unclosed backtick run",
       "x ```a`` b",
       {{2, 10}},
       {{0, "x", "x", false}, {2, "```a``", "```a``", true}, {9, "b", "b", true}}},
      {"no escape inside backticks", "`a\\` b", {{0, 4}}, {{0, "`a\\`", "`a\\`", true}, {5, "b", "b", false}}},
      {"escaped quote",
       "\"a \\\" b\" c",
       {{0, 8}},
       {{0, "\"a", "\"a", true}, {3, "\\\"", "\\\"", true}, {6, "b\"", "b\"", true}, {9, "c", "c", false}}},
      {"curly quotes",
       "x \xE2\x80\x9Cy z\xE2\x80\x9D w \xE2\x80\x98q\xE2\x80\x99",
       {{2, 11}, {14, 21}},
       {{0, "x", "x", false},
        {2, "\xE2\x80\x9Cy", "\xE2\x80\x9Cy", true},
        {7, "z\xE2\x80\x9D", "z\xE2\x80\x9D", true},
        {12, "w", "w", false},
        {14, "\xE2\x80\x98q\xE2\x80\x99", "\xE2\x80\x98q\xE2\x80\x99", true}}},
      {"four-space line",
       "a\n    code here\nb",
       {},
       {{0, "a", "a", false}, {6, "code", "code", true}, {11, "here", "here", true}, {16, "b", "b", false}}},
      {"tab line, then two spaces",
       "x\n\tcode\n  y",
       {},
       {{0, "x", "x", false}, {3, "code", "code", true}, {10, "y", "y", false}}},
      {"quotation line",
       "> quoted text\nplain >x\n  > a",
       {},
       {{0, ">", ">", true},
        {2, "quoted", "quoted", true},
        {9, "text", "text", true},
        {14, "plain", "plain", false},
        {20, ">x", ">x", true},
        {25, ">", ">", true},
        {27, "a", "a", true}}},
      {"repeated piece", "a a a", {}, {{0, "a", "a", false}, {2, "a", "a", false}, {4, "a", "a", false}}},
      {"punctuation around the core",
       "(hello), [world]! ...",
       {},
       {{0, "(hello),", "hello", false, 1}, {9, "[world]!", "world", false, 10}, {18, "...", "", false, 21}}},
      {"Unicode white space",
       "a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {},
       {{0, "a", "a", false}, {3, "b", "b", false}, {7, "c", "c", false}}},
      {"empty text", "", {}, {}},
      {"only white space", " \n\t ", {}, {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_quoted_spans(c.text), c.spans);
    std::atomic<bool> cancel{false};
    auto tokens = scan_source_tokens(c.text, cancel);
    ASSERT_TRUE(tokens.has_value());
    // This has to stop the test on a mismatch, since the loop below indexes the tokens by the
    // expected count.
    ASSERT_EQ(tokens->size(), c.pieces.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const ScanToken& token = (*tokens)[i];
      const Piece& expected = c.pieces[i];
      SCOPED_TRACE(expected.piece);
      EXPECT_EQ(token.piece_start, expected.start);
      EXPECT_EQ(token.piece_end, expected.start + expected.piece.size());
      EXPECT_EQ(token.trimmed, expected.core);
      std::size_t core_start = expected.core_start == kSameAsPiece ? expected.start : expected.core_start;
      EXPECT_EQ(token.trimmed_start, core_start);
      EXPECT_EQ(token.trimmed_end, core_start + expected.core.size());
      // Reading the core back through its offsets ties them to the text, so a correct core with
      // shifted positions still fails.
      EXPECT_EQ(std::string_view(c.text).substr(token.trimmed_start, token.trimmed_end - token.trimmed_start),
                token.trimmed);
      EXPECT_EQ(token.in_code_or_quote, expected.in_code_or_quote);
    }
  }
}

TEST(SourceScan, StopsWhenAskedDuringTheQuoteWalkOrBetweenPieces) {
  // Eight characters, then three pieces: the scan asks before each of them.
  const std::string text = "ab 'c' d";
  for (int stop_at = 1; stop_at <= 11; ++stop_at) {
    int asked = 0;
    // Here true means stop, the reverse of a check that returns success to go on.
    auto tokens = scan_source_tokens(text, std::function<bool()>([&] { return ++asked >= stop_at; }));
    EXPECT_FALSE(tokens.has_value()) << "stopping at question " << stop_at;
    // The count must equal the stopping point: after a yes, the scan may not ask again.
    EXPECT_EQ(asked, stop_at);
  }
  int asked = 0;
  // A twelfth question would be answered with stop and lose the result. Together with the loop
  // above, this fixes the number at exactly eleven.
  auto tokens = scan_source_tokens(text, std::function<bool()>([&] { return ++asked > 11; }));
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->size(), 3u);

  // The overload that takes a flag refuses when the flag is already set, and the same flag works
  // again once it is cleared.
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(scan_source_tokens(text, cancel).has_value());
  cancel = false;
  EXPECT_TRUE(scan_source_tokens(text, cancel).has_value());
}

TEST(SourceScan, TrimsTheTokenPunctuationSetOnly) {
  struct Case {
    // Each helper trims one end and leaves the other alone, so the first case keeps the marks on
    // the opposite side of "word".
    std::string piece, leading, trailing;
  };
  // Quotes and dashes are not in the set, which is why the scan cases above keep the quote mark in
  // cores such as 'hello. Punctuation inside a word stays as well.
  const Case cases[] = {
      {"!(),.:;?[]{}word!(),.:;?[]{}", "word!(),.:;?[]{}", "!(),.:;?[]{}word"},
      {"\"quoted\"", "\"quoted\"", "\"quoted\""},
      {"'x'", "'x'", "'x'"},
      {"-dash-", "-dash-", "-dash-"},
      {"...", "", ""},
      {"", "", ""},
      {"a.b", "a.b", "a.b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_leading_punctuation(c.piece), c.leading) << c.piece;
    EXPECT_EQ(trim_trailing_punctuation(c.piece), c.trailing) << c.piece;
  }
}

TEST(SourceScan, InnerCapitalIsAnUpperCaseLetterAfterTheFirstCharacter) {
  // Position is judged by character, not by byte: in "Été" the capital fills the first two bytes
  // and still counts as the first character. "NASA" qualifies through its second letter, and a
  // lone "A" has nothing after the first.
  const std::pair<std::string, bool> cases[] = {
      {"iPhone", true},
      {"Hello", false},
      {"NASA", true},
      {"", false},
      {"A", false},
      {"mcDonald", true},
      {"x\xC3\x89", true},           // xÉ
      {"\xC3\x89t\xC3\xA9", false},  // Été
      {"a\xCE\xA3", true},           // aΣ
      {"a1-b", false},
  };
  for (const auto& [word, inner] : cases) EXPECT_EQ(has_inner_capital(word), inner) << word;
}

}  // namespace
}  // namespace murmlet
