/*
 * Tests the path from a spoken phrase to a written address and the decision whether to leave that
 * address alone. A text is scanned into tokens, match_address_context_phrase finds the announcing
 * phrase and the first address token, and an AddressParser started there collects components and
 * the written form. The parser's end position then feeds address_ends_cleanly and
 * has_protective_cue. Later tests take the sentence, clause and instruction rules behind the cue
 * decision one by one. The last compares the prebuilt TokenContextIndex with the direct walks on
 * generated texts.
 */
#include "structured_clean/spoken_address.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// The flag is never set, so the scan is not cancelled and its result can be dereferenced directly.
std::vector<ScanToken> scan(std::string_view text) {
  std::atomic<bool> cancel{false};
  return *scan_source_tokens(text, cancel);
}

struct Expected {
  std::size_t phrase_token;  // where the announcing phrase starts
  AddressKind kind;
  std::size_t first_address_token;
  // A false value still leaves written in force: it then holds what the parser had written before
  // it gave up, such as "j" when "digit" is followed by "x".
  bool parses;
  std::string written;
  std::vector<std::string> kinds = {};  // empty: not checked
  bool ends_cleanly = true;             // checked when the address parses
  bool cue = false;                     // checked when the address parses
};

struct Case {
  std::string text;
  std::optional<Expected> expected;  // none: no phrase anywhere in the text
};

// Seven spoken words and the six gaps between them make thirteen entries. The "dot" in "john dot
// smith" counts as local_part, while the one before "com" is a domain_separator.
const std::vector<std::string> kEmailKinds = {
    "local_part", "whitespace",   "local_part", "whitespace",       "local_part", "whitespace",  "email_separator",
    "whitespace", "domain_label", "whitespace", "domain_separator", "whitespace", "domain_label"};

// Eighteen words and seventeen gaps make thirty-five entries. "colon slash slash" gives three
// scheme separators, and "question mark" gives two components of different kinds, one for each
// word.
const std::vector<std::string> kUrlKinds = {"url_scheme",       "whitespace",       "scheme_separator",
                                            "whitespace",       "scheme_separator", "whitespace",
                                            "scheme_separator", "whitespace",       "domain_label",
                                            "whitespace",       "domain_separator", "whitespace",
                                            "domain_label",     "whitespace",       "domain_separator",
                                            "whitespace",       "domain_label",     "whitespace",
                                            "path_separator",   "whitespace",       "path",
                                            "whitespace",       "query_separator",  "whitespace",
                                            "query_marker",     "whitespace",       "query_key",
                                            "whitespace",       "query_separator",  "whitespace",
                                            "query_value",      "whitespace",       "fragment_separator",
                                            "whitespace",       "fragment"};

std::vector<Case> cases() {
  // These two sit on either side of the 128-byte limit for a token core. The longer one does not
  // spoil a URL that is already complete: the result stays example.com/ and the address ends
  // uncleanly. As the first token of an e-mail address it leaves nothing written.
  const std::string core128(128, 'a');
  const std::string core129(129, 'a');
  // Exactly 64 bytes pass as a local part. Adding "plus x" makes 66, and the expected text already
  // contains "+x", so the parser has written the tag by the time it fails.
  const std::string local64(64, 'b');
  using K = AddressKind;
  return {
      {"email me at john dot smith at example dot com",
       Expected{0, K::email, 3, true, "john.smith@example.com", kEmailKinds}},
      {"my email is John at Example dot com", Expected{1, K::email, 3, true, "John@example.com"}},
      {"email me at j digit seven at example dot io",
       Expected{
           0,
           K::email,
           3,
           true,
           "j7@example.io",
           {"local_part", "whitespace", "digit_marker", "whitespace", "local_part", "whitespace", "email_separator",
            "whitespace", "domain_label", "whitespace", "domain_separator", "whitespace", "domain_label"}}},
      {"email me at j digit x at example dot io", Expected{0, K::email, 3, false, "j"}},
      {"email me at john at example dot zzz", Expected{0, K::email, 3, false, "john@example.zzz"}},
      {"email me at john at example", Expected{0, K::email, 3, false, "john@example"}},
      {"email me at john plus news at my hyphen site dot co dot uk",
       Expected{0, K::email, 3, true, "john+news@my-site.co.uk"}},
      {"email me at 'john' at example dot com", Expected{0, K::email, 3, false, ""}},
      {"email me at jo_hn at example dot com", Expected{0, K::email, 3, false, ""}},
      // A token core of up to 128 bytes can be read; a longer one stops the parse before it.
      {"go to example dot com slash " + core128, Expected{0, K::url, 2, true, "example.com/" + core128}},
      {"go to example dot com slash " + core129, Expected{0, K::url, 2, true, "example.com/", {}, false}},
      {"email me at " + core129 + " at example dot com", Expected{0, K::email, 3, false, ""}},
      // The local part with its tag is at most 64 bytes.
      {"email me at " + local64 + " at example dot com", Expected{0, K::email, 3, true, local64 + "@example.com"}},
      {"email me at " + local64 + " plus x at example dot com", Expected{0, K::email, 3, false, local64 + "+x"}},
      {"visit https colon slash slash docs dot example dot com slash guide question mark page equals two hash top",
       Expected{0, K::url, 1, true, "https://docs.example.com/guide?page=two#top", kUrlKinds}},
      {"go to example dot com", Expected{0, K::url, 2, true, "example.com"}},
      {"go to HTTP colon slash slash example dot com slash slash",
       Expected{0, K::url, 2, true, "http://example.com//"}},
      {"go to http example dot com", Expected{0, K::url, 2, false, "http"}},
      {"open example dot com slash a question mark x equals one ampersand y equals two",
       Expected{0, K::url, 1, true, "example.com/a?x=one&y=two"}},
      // The announcing phrase: a comma after it hides it, a colon does not.
      {"email, john at example dot com", std::nullopt},
      {"email: john at example dot com", Expected{0, K::email, 1, true, "john@example.com"}},
      {"contact lens", std::nullopt},
      {"my contact john at example dot com", std::nullopt},
      {"contact john at example dot com", Expected{0, K::email, 1, true, "john@example.com"}},
      // How the address ends.
      {"email me at john at example dot com tomorrow", Expected{0, K::email, 3, true, "john@example.com", {}, true}},
      {"email me at john at example dot com and more", Expected{0, K::email, 3, true, "john@example.com", {}, true}},
      {"email me at john at example dot com\nnext line", Expected{0, K::email, 3, true, "john@example.com", {}, true}},
      {"email me at john at example dot com, thanks", Expected{0, K::email, 3, true, "john@example.com", {}, true}},
      {"email me at john at example dot com slash docs", Expected{0, K::email, 3, true, "john@example.com", {}, false}},
      {"email me at john at example dot com Smith", Expected{0, K::email, 3, true, "john@example.com", {}, false}},
      // Protective cues.
      {"maybe email me at john at example dot com", Expected{1, K::email, 4, true, "john@example.com", {}, true, true}},
      {"please write it literally: email me at john at example dot com",
       Expected{4, K::email, 7, true, "john@example.com", {}, true, true}},
      {"Please keep the following verbatim. email me at john at example dot com",
       Expected{5, K::email, 8, true, "john@example.com", {}, true, true}},
      {"email me at john at example dot com. Keep that exactly as I said.",
       Expected{0, K::email, 3, true, "john@example.com", {}, true, true}},
      // A sentence about how a name is spelled is no request to keep the address.
      {"email me at john at example dot com. Keep it exactly as John spelled it.",
       Expected{0, K::email, 3, true, "john@example.com", {}, true, false}},
      {"email me at john at example dot com, keep it word for word",
       Expected{0, K::email, 3, true, "john@example.com", {}, true, true}},
      // A literal marker that names a code belongs to that code.
      {"email me at john at example dot com, code 7XQ",
       Expected{0, K::email, 3, true, "john@example.com", {}, true, false}},
      {"email john at example dot com and then deploy it maybe",
       Expected{0, K::email, 1, true, "john@example.com", {}, true, false}},
      {"email john at example dot com and maybe later",
       Expected{0, K::email, 1, true, "john@example.com", {}, true, true}},
  };
}

TEST(SpokenAddress, RecognisesParsesAndJudgesSpokenAddresses) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.text);
    std::vector<ScanToken> tokens = scan(c.text);
    std::optional<std::size_t> phrase_token;
    std::optional<AddressContextMatch> match;
    // The search stops at the first token where a phrase matches, so phrase_token is the earliest
    // one. It runs through all the tokens when nothing matches, which is what the cases without an
    // expectation need.
    for (std::size_t i = 0; i < tokens.size() && !match; ++i) {
      match = match_address_context_phrase(c.text, tokens, i);
      if (match) phrase_token = i;
    }
    if (!c.expected) {
      EXPECT_FALSE(match.has_value());
      continue;
    }
    const Expected& e = *c.expected;
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(*phrase_token, e.phrase_token);
    EXPECT_EQ(match->kind, e.kind);
    EXPECT_EQ(match->first_address_token, e.first_address_token);

    AddressParser parser = new_address_parser(c.text, tokens, match->first_address_token);
    // The parser function is chosen by the expected kind; the matched kind was compared with it
    // just above.
    bool parsed = e.kind == AddressKind::email ? parse_spoken_email(parser) : parse_spoken_url(parser);
    EXPECT_EQ(parsed, e.parses);
    // Compared for failed parses too, so the partial output is fixed along with the result.
    EXPECT_EQ(parser.written, e.written);
    if (!e.kinds.empty()) {
      std::vector<std::string> kinds;
      for (const AddressComponent& component : parser.components) kinds.push_back(component.kind);
      EXPECT_EQ(kinds, e.kinds);
    }
    // The components account for the address's source text piece by piece.
    std::string written;
    // The walk starts at the first component itself. If nothing was parsed the loop does not run,
    // and the written text must be empty.
    std::size_t cursor = parser.components.empty() ? 0 : parser.components.front().start;
    for (const AddressComponent& component : parser.components) {
      // Each component has to begin where the last one ended, so the white space between words
      // needs components of its own.
      EXPECT_EQ(component.start, cursor);
      EXPECT_EQ(component.source, c.text.substr(component.start, component.end - component.start));
      cursor = component.end;
      written += component.written;
    }
    EXPECT_EQ(written, parser.written);
    // A failed parse has no end to judge, so the checks below apply to complete addresses.
    if (!parsed) continue;
    // pos is one past the last token used, and the address stops at that token's core. In "com,
    // thanks" the comma therefore stays outside the address.
    EXPECT_EQ(cursor, tokens[parser.pos - 1].trimmed_end);
    EXPECT_EQ(address_ends_cleanly(parser), e.ends_cleanly);
    // The range runs from the announcing phrase, not from the first address token, up to the token
    // after the address.
    EXPECT_EQ(has_protective_cue(c.text, tokens, *phrase_token, parser.pos), e.cue);
  }
}

TEST(SpokenAddress, SentencesClausesAndInstructionsBoundTheCueWindow) {
  // The semicolon after "maybe" ends a sentence just as the period after "one" does, so "last"
  // stands alone. The comma after "com" ends only a clause: the sentence around token 4 is 2 to
  // 14, its clause 2 to 8.
  const std::string text = "first one. email john at example dot com, and then please deploy it maybe; last";
  std::vector<ScanToken> tokens = scan(text);
  // first(0) one.(1) email(2) john(3) at(4) example(5) dot(6) com,(7) and(8) then(9) please(10)
  // deploy(11) it(12) maybe;(13) last(14)
  ASSERT_EQ(tokens.size(), 15u);
  EXPECT_TRUE(tokens_adjacent(text, tokens, 2, 3));
  EXPECT_FALSE(tokens_adjacent(text, tokens, 7, 8));  // the comma stands between the cores
  EXPECT_FALSE(tokens_adjacent(text, tokens, 2, 4));
  EXPECT_EQ(sentence_token_bounds(text, tokens, 4), (TokenBounds{2, 14}));
  EXPECT_EQ(sentence_token_bounds(text, tokens, 0), (TokenBounds{0, 2}));
  EXPECT_EQ(sentence_token_bounds(text, tokens, 14), (TokenBounds{14, 15}));
  EXPECT_EQ(clause_token_bounds(text, tokens, 4), (TokenBounds{2, 8}));
  EXPECT_EQ(clause_token_bounds(text, tokens, 9), (TokenBounds{8, 14}));
  EXPECT_TRUE(starts_instruction(text, tokens, 8));    // and then please deploy
  EXPECT_TRUE(starts_instruction(text, tokens, 9));    // then please deploy
  EXPECT_FALSE(starts_instruction(text, tokens, 10));  // please is no opener
  EXPECT_FALSE(starts_instruction(text, tokens, 0));
  // The window ends at 8 although the sentence runs to 14, because "and then please deploy" starts
  // an instruction there. This keeps the "maybe" at token 13 away from the address.
  EXPECT_EQ(clause_window(text, tokens, 2, 8), (TokenBounds{2, 8}));
  // An end past the sentence widens the window to it.
  EXPECT_EQ(clause_window(text, tokens, 2, 15), (TokenBounds{2, 15}));

  // The positions tested below are those of "and", "but", "but" and "and". An opener still counts
  // when "don't", "do not" or "never" stands between it and the verb.
  const std::string verbs = "and don't build it but do not test but never call and compile";
  std::vector<ScanToken> v = scan(verbs);
  for (std::size_t t : {0u, 4u, 8u, 11u}) EXPECT_TRUE(starts_instruction(verbs, v, t)) << t;
}

TEST(SpokenAddress, NamingStatementsAndLiteralInstructions) {
  struct Case {
    std::string text;
    // An instruction can point forward to what comes after it, backward to what came before, or
    // both ways. naming marks a statement about how something is spelled or called, which is no
    // request to keep text.
    bool naming, forward, backward;
  };
  // "spelled" alone does not make a naming statement: "John spelled it so" is one, while "keep
  // that address as spelled" is a backward instruction. "the following" points forward only, "the
  // text below" satisfies both directions, and "keep it" lacks a word that asks for literal text.
  const Case cases[] = {
      {"John spelled it so", true, false, false},
      {"it is named Foo", true, false, false},
      {"keep that address as spelled", false, false, true},
      {"please keep the following verbatim", false, true, false},
      {"keep the text below exactly", false, true, true},
      {"copy it literally", false, false, true},
      {"keep it", false, false, false},
  };
  for (const Case& c : cases) {
    std::vector<ScanToken> tokens = scan(c.text);
    // The bounds cover the whole text, so each case is judged as one unit without first being
    // split into sentences.
    TokenBounds all{0, tokens.size()};
    EXPECT_EQ(is_naming_statement(c.text, tokens, all), c.naming) << c.text;
    EXPECT_EQ(is_literal_instruction(tokens, all, InstructionDirection::forward), c.forward) << c.text;
    EXPECT_EQ(is_literal_instruction(tokens, all, InstructionDirection::backward), c.backward) << c.text;
  }
}

TEST(SpokenAddress, LiteralMarkerNextToACodeBelongsToIt) {
  // A neighbour with a digit, as in "7XQ" or "42b", or one in backticks takes the marker for
  // itself. A plain word beside it does not, and neither does a marker that stands alone.
  const std::pair<std::string, bool> cases[] = {
      {"the code 7XQ", true},   {"word 42b here", true}, {"the `x` word", true},
      {"the code word", false}, {"code", false},
  };
  for (const auto& [text, targets] : cases) {
    std::vector<ScanToken> tokens = scan(text);
    // The search below stops only at a literal marker, so each text added to the table must
    // contain one.
    std::size_t marker = 0;
    while (!is_literal_marker(tokens[marker].trimmed)) ++marker;
    EXPECT_EQ(literal_marker_targets_other_token(text, tokens, marker), targets) << text;
  }
}

// Texts of cue words, instruction words, punctuation, quotes and line breaks in every order a
// small generator makes: the index must answer every question exactly as the direct walks do.
TEST(SpokenAddress, TheContextIndexAnswersAsTheDirectWalks) {
  const char* words[] = {"email", "me",    "at",       "maybe",     "or",     "literally", "verbatim", "word",
                         "42b",   "keep",  "write",    "following", "that",   "address",   "the",      "spelled",
                         "John",  "named", "and",      "then",      "please", "deploy",    "don't",    "build",
                         "do",    "not",   "call",     "text",      "it",     "is",        "code",     "7XQ",
                         "copy",  "below", "previous", "this",      "one",    "exactly",   "say",      "an"};
  // Sentences long enough for instructions and naming statements to form now and then.
  const char* after[] = {"", "", "", "", "", "", "", "", "", "", "", "", ".", ".", ",", ";", ":", "?", "!"};
  // Ten of the fifteen gaps are a single space. The line breaks also lead into four-space lines
  // and quotation lines, which brings flagged tokens into the comparison.
  const char* gaps[] = {" ", " ", " ", " ", " ", " ", " ", " ", " ", " ", "  ", "\n", "\n    ", "\n> ", "\t"};
  // A fixed seed gives the same texts on every run, so a failing one can be reproduced. Adding or
  // reordering a draw, or resizing a table, changes the texts that follow.
  std::uint32_t state = 12345;
  auto next = [&](std::uint32_t below) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The shift drops the
    // low bits, which repeat quickly in such a generator. The first draw takes the state from
    // 12345 to 3554416254; shifted, that is 13884438, and modulo 40 it gives 38, so the first text
    // has 39 words.
    state = state * 1103515245u + 12345u;
    return (state >> 8) % below;
  };
  for (int round = 0; round < 600; ++round) {
    std::string text;
    const std::uint32_t count = 1 + next(40);
    for (std::uint32_t w = 0; w < count; ++w) {
      if (w > 0) text += gaps[next(std::size(gaps))];
      std::string word = words[next(std::size(words))];
      // About one word in twenty gets double quotes and one in thirty backticks, and a word can
      // get both. Punctuation is added afterwards and so falls outside the marks.
      if (next(20) == 0) word = "\"" + word + "\"";
      if (next(30) == 0) word = "`" + word + "`";
      text += word + after[next(std::size(after))];
    }
    SCOPED_TRACE(text);
    std::vector<ScanToken> tokens = scan(text);
    const TokenContextIndex index = index_token_context(text, tokens);
    const std::size_t n = tokens.size();
    // The loop includes t equal to n, one past the last token, because both bounds functions must
    // agree there too. in_literal_sentence is asked about real tokens only.
    for (std::size_t t = 0; t <= n; ++t) {
      ASSERT_EQ(sentence_token_bounds(index, t), sentence_token_bounds(text, tokens, t)) << t;
      ASSERT_EQ(clause_token_bounds(index, t), clause_token_bounds(text, tokens, t)) << t;
      if (t < n) {
        ASSERT_EQ(in_literal_sentence(index, t), in_literal_sentence(text, tokens, t)) << t;
      }
    }
    for (std::size_t first = 0; first < n; ++first) {
      // Starting end at first includes empty ranges, and running to n includes those that reach
      // the end of the text. A text of 40 tokens gives 860 ranges, each compared for both the
      // window and the cue.
      for (std::size_t end = first; end <= n; ++end) {
        ASSERT_EQ(clause_window(index, first, end), clause_window(text, tokens, first, end)) << first << " " << end;
        ASSERT_EQ(has_protective_cue(index, first, end), has_protective_cue(text, tokens, first, end))
            << first << " " << end;
      }
    }
  }
}

}  // namespace
}  // namespace murmlet
