/*
 * Checks when a heard form of a vocabulary term is rewritten to its written form and when it stays
 * as spoken. A match needs nearby words showing that a model is meant, and a hedge, a quoting cue
 * or an alternative can still block it. Tables of sentences and terms go through
 * derive_vocabulary_edits by way of a small helper, while the phrase check and the hedge rule are
 * called directly.
 */
#include "structured_clean/vocabulary_edits.h"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// The defaults make a term that is allowed to match, so a case spells out only the part it varies.
ScopedVocabularyTerm term(std::string written, std::vector<std::string> heard,
                          std::string scope = "AI model discussion", std::optional<std::string> id = "t1") {
  return {std::move(written), std::move(heard), std::move(scope), std::move(id), {}};
}

// An error is recorded as a test failure before the empty list is returned. Without that check, an
// error would pass for "no edit" in the cases that expect none.
std::vector<VocabularyEdit> derive(std::string_view text, const std::vector<ScopedVocabularyTerm>& terms) {
  std::atomic<bool> cancel{false};
  auto edits = derive_vocabulary_edits(text, "rev", terms, cancel);
  EXPECT_TRUE(edits.has_value());
  return edits ? *edits : std::vector<VocabularyEdit>{};
}

struct ExpectedEdit {
  std::string source;
  std::string replacement;
  // Includes the match itself, whichever side the supporting words stand on.
  std::string evidence;
};

TEST(VocabularyEdits, AHeardFormIsRewrittenOnlyWithModelEvidenceAndNoCue) {
  struct Case {
    std::string text;
    std::optional<ExpectedEdit> edit;
  };
  // Near-identical rows mark the borders of the rules. "maybe kwen model" stays, but "maybe the
  // kwen model" is rewritten, because "the" does not link the hedge to the match. Matching ignores
  // case, while the edit's source keeps the text's own, as with KWEN. In the "Please keep the
  // following verbatim." row, a cue blocks a match in the next sentence.
  const Case cases[] = {
      {"we tried kwen model yesterday", ExpectedEdit{"kwen", "Qwen", "kwen model"}},
      {"we tried KWEN model yesterday", ExpectedEdit{"KWEN", "Qwen", "KWEN model"}},
      {"the kwen large language model is out", ExpectedEdit{"kwen", "Qwen", "kwen large language model"}},
      {"kwen model for speech recognition", ExpectedEdit{"kwen", "Qwen", "kwen model for speech recognition"}},
      {"we use the language model kwen.", ExpectedEdit{"kwen", "Qwen", "language model kwen"}},
      {"the AI model kwen\nnext line", ExpectedEdit{"kwen", "Qwen", "AI model kwen"}},
      // Evidence before the match counts only when the match ends the sentence or line.
      {"we use the language model kwen today", std::nullopt},
      {"kwen said hello", std::nullopt},
      {"we tried kwen yesterday", std::nullopt},
      {"either kwen or quinn", std::nullopt},
      {"either kwen model", std::nullopt},
      {"quinn or kwen model", std::nullopt},
      {"kwen or quinn model", std::nullopt},
      {"maybe kwen", std::nullopt},
      {"maybe kwen model", std::nullopt},
      {"it is probably kwen model", std::nullopt},
      {"kwen is maybe", std::nullopt},
      {"maybe the kwen model", ExpectedEdit{"kwen", "Qwen", "kwen model"}},
      {"I'm not sure kwen model", std::nullopt},
      {"we looked at kwen model today", std::nullopt},
      {"please visit kwen model today", std::nullopt},
      {"we tried the one called kwen model", std::nullopt},
      {"we tried kwen model, spelled out", std::nullopt},
      {"we tried kwen model verbatim", std::nullopt},
      {"the word 42b and kwen model", ExpectedEdit{"kwen", "Qwen", "kwen model"}},
      {"the name is kwen model", std::nullopt},
      {"Please keep the following verbatim. We tried kwen model", std::nullopt},
      {"we tried \"kwen\" model", std::nullopt},
  };
  const std::vector<ScopedVocabularyTerm> terms = {term("Qwen", {"kwen"})};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<VocabularyEdit> edits = derive(c.text, terms);
    if (!c.edit) {
      EXPECT_TRUE(edits.empty());
      continue;
    }
    ASSERT_EQ(edits.size(), 1u);
    const VocabularyEdit& edit = edits[0];
    EXPECT_EQ(edit.source, c.edit->source);
    // In "we use the language model kwen." the match spans 26 to 30 and the evidence 11 to 30, so
    // the evidence may start before the match.
    EXPECT_EQ(edit.start, c.text.find(c.edit->source));
    EXPECT_EQ(edit.end, edit.start + edit.source.size());
    EXPECT_EQ(edit.replacement, c.edit->replacement);
    EXPECT_EQ(edit.evidence.text, c.edit->evidence);
    EXPECT_EQ(edit.evidence.start, c.text.find(c.edit->evidence));
    EXPECT_EQ(edit.evidence.end, edit.evidence.start + c.edit->evidence.size());
    EXPECT_EQ(edit.evidence.note, std::nullopt);
    EXPECT_EQ(edit.source_revision, "rev");
    // The whole term travels with the edit.
    EXPECT_EQ(edit.written, terms[0].written);
    EXPECT_EQ(edit.heard, terms[0].heard);
    EXPECT_EQ(edit.scope, terms[0].scope);
    EXPECT_EQ(edit.id, terms[0].id);
    EXPECT_EQ(edit.exclusion_marks, terms[0].exclusion_marks);
  }
}

TEST(VocabularyEdits, TermsAreUsedOnlyWhenTheirFormsScopeAndMarksAllow) {
  const std::string text = "we tried kwen model yesterday";
  // Raises a single mark, so that each one is shown to block the term by itself.
  auto marked = [](std::size_t mark) {
    ScopedVocabularyTerm t = term("Qwen", {"kwen"});
    t.exclusion_marks[mark] = true;
    return t;
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<ScopedVocabularyTerm> terms;
    std::vector<std::string> replacements;
  };
  // In "we tried kwen model model" the spans 9 to 13 and 9 to 19 overlap with different written
  // forms, so neither edit is kept; the second "model" gives the longer form evidence of its own.
  // The same span with the same written form is no conflict and collapses to one edit. A rewrite
  // that changes nothing is left out, but one that changes only the case is kept.
  const Case cases[] = {
      {"the AI-model scope", text, {term("Qwen", {"kwen"})}, {"Qwen"}},
      {"the scope in another case, with white space",
       text,
       {term("Qwen", {"kwen"}, " ai MODEL discussion ")},
       {"Qwen"}},
      {"another scope", text, {term("Qwen", {"kwen"}, "AI models")}, {}},
      {"a blank scope", text, {term("Qwen", {"kwen"}, "  ")}, {}},
      {"no heard forms", text, {term("Qwen", {})}, {}},
      {"a written form that is no phrase", text, {term("Qwen!", {"kwen"})}, {}},
      {"a heard form with a double space", "we tried kwen  model model", {term("Qwen", {"kwen  model"})}, {}},
      {"a heard form with a leading space", "we tried , kwen model", {term("Qwen", {" kwen"})}, {}},
      {"a heard form with a dot inside a word", "we tried kw.en model", {term("Qwen", {"kw.en"})}, {}},
      {"a later heard form of the list", text, {term("Qwen", {"quen", "kwen"})}, {"Qwen"}},
      {"heard equal to written", text, {term("kwen", {"kwen"})}, {}},
      {"heard differing in case only", text, {term("Kwen", {"kwen"})}, {"Kwen"}},
      {"a first exclusion mark", text, {marked(0)}, {}},
      {"a second exclusion mark", text, {marked(1)}, {}},
      {"overlapping spans with different written forms",
       "we tried kwen model model",
       {term("Qwen", {"kwen"}), term("Qwen Model", {"kwen model"})},
       {}},
      {"the same span and written form from two terms",
       text,
       {term("Qwen", {"kwen"}, "AI model discussion", "first"),
        term("Qwen", {"kwen"}, "AI model discussion", "second")},
       {"Qwen"}},
      {"two matches of one term", "kwen model and kwen model", {term("Qwen", {"kwen"})}, {"Qwen", "Qwen"}},
      {"a heard form of two words", "we tried dee seek model", {term("DeepSeek", {"dee seek"})}, {"DeepSeek"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replacements;
    std::vector<VocabularyEdit> edits = derive(c.text, c.terms);
    for (const VocabularyEdit& edit : edits) replacements.push_back(edit.replacement);
    EXPECT_EQ(replacements, c.replacements);
    // The string must equal the row's name for this check to run. The comparison above is not
    // fatal, so the index needs the guard.
    if (c.name == "the same span and written form from two terms" && !edits.empty()) {
      EXPECT_EQ(edits[0].id, "first");  // the first term's copy stays
    }
  }
}

TEST(VocabularyEdits, PhraseCheckAcceptsWordsOfLettersDigitsHyphensAndUnderscores) {
  // Words are joined by exactly one space, and a hyphen or underscore may stand inside the phrase
  // but not at its edge. The length limit is tested on both sides: 128 letters pass and 129 do
  // not.
  const std::pair<std::string, bool> cases[] = {
      {"kwen", true},
      {"Qwen2 5", true},
      {"gpt-4o mini_x", true},
      {"\xC3\xA9t\xC3\xA9", true},  // été
      {"\xE2\x85\xA0", true},       // Ⅰ, a letter number
      {"", false},
      {" kwen", false},
      {"kwen ", false},
      {"kwen  x", false},
      {"kw.en", false},
      {"-kwen", false},
      {"kwen_", false},
      {"kwen\tx", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
  };
  for (const auto& [text, phrase] : cases) EXPECT_EQ(is_vocabulary_phrase(text), phrase) << '"' << text << '"';
}

TEST(VocabularyEdits, AHedgeTouchesTheMatchOverAtMostTwoLinkingTokens) {
  struct Case {
    std::string text;
    // Token indexes, not byte offsets, with exclusive ends. In "maybe it is kwen" the hedge is 0
    // to 1 and the match 3 to 4, which leaves tokens 1 and 2 as the gap.
    std::size_t match_start, match_end, hedge_start, hedge_end;
    bool touches;
  };
  const Case cases[] = {
      {"maybe kwen", 1, 2, 0, 1, true},           // an empty gap
      {"maybe is kwen", 2, 3, 0, 1, true},        // one linking token
      {"maybe it is kwen", 3, 4, 0, 1, true},     // two linking tokens
      {"maybe the kwen", 2, 3, 0, 1, false},      // no form of "be"
      {"maybe `is` kwen", 2, 3, 0, 1, false},     // a protected token
      {"maybe, kwen", 1, 2, 0, 1, false},         // not adjacent
      {"maybe is, kwen", 2, 3, 0, 1, false},      // a gap token not adjacent to the match
      {"maybe it is a kwen", 4, 5, 0, 1, false},  // three tokens
      {"kwen is maybe", 0, 1, 2, 3, true},        // a hedge after the match
      {"kwen maybe", 0, 1, 1, 2, true},          {"not sure it's kwen", 3, 4, 0, 2, true},  // a two-token hedge
      {"kwen model maybe", 0, 1, 2, 3, false},                                              // "model" does not link
  };
  for (const Case& c : cases) {
    std::atomic<bool> cancel{false};
    // The table's indexes depend on how the scanner splits the text: the comma in "maybe, kwen"
    // makes no token, and "it's" is a single one.
    std::vector<ScanToken> tokens = *scan_source_tokens(c.text, cancel);
    EXPECT_EQ(hedge_touches_match(c.text, tokens, c.match_start, c.match_end, c.hedge_start, c.hedge_end), c.touches)
        << c.text;
  }
}

// The result has to be the cancelled alternative; an empty list would look like a text without
// matches.
TEST(VocabularyEdits, ACancelFlagEndsTheDerivation) {
  std::atomic<bool> cancel{true};
  const std::vector<ScopedVocabularyTerm> terms = {term("Qwen", {"kwen"})};
  auto edits = derive_vocabulary_edits("we tried kwen model", "rev", terms, cancel);
  ASSERT_FALSE(edits.has_value());
  EXPECT_TRUE(std::holds_alternative<DerivationCancelled>(edits.error()));
}

}  // namespace
}  // namespace murmlet
