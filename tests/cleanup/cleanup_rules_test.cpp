/*
 * Exercises the rule-based cleanup of dictated text, both as a whole run and through the steps it
 * is built from. A run splits the text into words, takes a revision of the source, looks for
 * spoken addresses to leave alone, and returns a document holding the new text and the edits that
 * led to it. Edits address bytes of the source, not of the output, so expected ranges can be
 * checked against the input string. The big table covers whole runs; later tests interrupt a run
 * at each ask and pin word marks, sentence ends, span coverage and word lists separately.
 */
#include "cleanup/cleanup_rules.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cleanup/source_words.h"
#include "structured_clean/address_edits.h"

namespace murmlet::cleanup {
namespace {

// The mode travels as a plain byte, and a byte that is neither clean nor original acts as format,
// which the row with mode 7 shows.
constexpr std::uint8_t kClean = kRulesModeClean;
constexpr std::uint8_t kFormat = kRulesModeFormat;
constexpr std::uint8_t kOriginal = kRulesModeOriginal;

// What a test reads of an edit: its rule, its range and what replaces it.
struct EditSeen {
  std::string origin;
  // The range is half-open and in bytes: a curly quote takes 3 of them, so in the quoted-sentence
  // row the final period lands at 21 although the text has 17 characters.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string replacement;
  friend bool operator==(const EditSeen&, const EditSeen&) = default;
  friend std::ostream& operator<<(std::ostream& out, const EditSeen& e) {
    return out << e.origin << " [" << e.start << ", " << e.end << ") \"" << e.replacement << '"';
  }
};

// Leaves out source_revision and source, which the table loop checks against the input itself, so
// rows need not spell them out.
std::vector<EditSeen> edits_seen(const std::vector<CleanupEdit>& edits) {
  std::vector<EditSeen> out;
  for (const CleanupEdit& e : edits) out.push_back({e.origin, e.start_byte, e.end_byte, e.replacement});
  return out;
}

const std::string kFiller(kSpokenFillerRule);
// Dots attached to a word go alone, [8, 11) in "we think... it works", while a standalone pause
// takes the space after it, [8, 12) in "we went ... home". On the last word the dots are replaced
// by ".", and no separate period edit follows.
const std::string kPause(kSpokenPauseRule);
// Drops the first of two articles that each carry a period, such as [0, 5) in "the. the. cat".
// Both must stand on one line with a word after them; the survivor keeps its period, so "cat"
// begins a sentence.
const std::string kArticle(kRestartedArticleRule);
// The first copy goes: cutting [0, 9) from "you know you know it" leaves a text that starts at
// byte 9, which is why the capital is placed there and not at 0.
const std::string kRepeated(kRepeatedFillerRule);
// Runs in mode clean with TargetedRules::on. Cutting [7, 14) from "put it in the in the box"
// removes the earlier "in the " with its space, so the later pair follows "it " directly.
const std::string kRepetition(kFunctionWordRepetitionRule);
// In "meet at five, no, six tomorrow" the cut [8, 18) spans "five, no, " and stops right at "six".
// A further number word, as in "six hundred", or a surrounding spoken address blocks the cut.
const std::string kNumeric(kNumericCorrectionRule);
// Matches the lower-case spelling exactly, so "Teh" stays. When a vocabulary rule covers the same
// word, its form wins and no typo edit is made.
const std::string kTypo(kNonwordTypoRule);
// A known model fix needs a context word within four words, before or after: "model" five words
// ahead of "moonshien" is too far. A rule that changes casing alone needs none. Enabled rules that
// disagree on the written form cancel out, words inside a spoken address are skipped, and a guard
// word such as "not" can change its casing but neither be replaced nor be introduced.
const std::string kVocabulary(kVocabularyOccurrenceRule);
// Applies at sentence starts and to the pronoun "i" in mid-sentence. It looks at the words that
// survive, so once a leading "um" is cut the next word counts as the first.
const std::string kCapital(kSentenceCapitalizationRule);
// Lowers a capital that no sentence start explains, such as "The" in "we saw The cat". After an
// initial, as in "J. The Smith", the capital stays even though the initial's dot ends no sentence.
const std::string kCase(kFunctionWordCaseRule);
const std::string kPeriod(kTerminalPeriodRule);

TEST(CleanupRules, RewriteTextsAsTheirRulesSay) {
  struct Case {
    std::string name;
    std::string text;
    std::uint8_t mode = kClean;
    TargetedRules targeted = TargetedRules::off;
    // Entries give the word to look for, its written form and whether it is enabled; a disabled
    // entry neither applies nor conflicts.
    std::vector<VocabularyRule> rules;
    std::string expected;
    std::vector<EditSeen> edits;
    std::string tag = "safe_formatting";
  };
  // Edits are compared in order, and they come by stage, not by position: removals of whole words,
  // then changes to single words in text order, then the period. In "we went ... home" the pause
  // at 8 therefore precedes the capital at 0. After "so end." the next word is raised; after the
  // same end inside a quote its case is left as it is.
  const Case cases[] = {
      {"a filler at the start goes up to the next word",
       "um I think",
       kClean,
       TargetedRules::off,
       {},
       "I think.",
       {{kFiller, 0, 3, ""}, {kPeriod, 10, 10, "."}}},
      {"a filler at the end goes from the end of the word before",
       "I think um",
       kClean,
       TargetedRules::off,
       {},
       "I think.",
       {{kFiller, 7, 10, ""}, {kPeriod, 7, 7, "."}}},
      {"a unit after a number is no filler",
       "it is 5 um wide",
       kClean,
       TargetedRules::off,
       {},
       "It is 5 um wide.",
       {{kCapital, 0, 2, "It"}, {kPeriod, 15, 15, "."}}},
      {"a filler with punctuation after a number still goes",
       "5 um, wide",
       kClean,
       TargetedRules::off,
       {},
       "5 wide.",
       {{kFiller, 2, 6, ""}, {kPeriod, 10, 10, "."}}},
      {"two fillers after a number both go",
       "5 um uh wide",
       kClean,
       TargetedRules::off,
       {},
       "5 wide.",
       {{kFiller, 2, 8, ""}, {kPeriod, 12, 12, "."}}},
      {"a restarted article goes and the second ends a sentence",
       "the. the. cat",
       kClean,
       TargetedRules::off,
       {},
       "The. Cat.",
       {{kArticle, 0, 5, ""}, {kCapital, 5, 8, "The"}, {kCapital, 10, 13, "Cat"}, {kPeriod, 13, 13, "."}}},
      {"a restart across a line break stays",
       "the.\nthe. cat",
       kClean,
       TargetedRules::off,
       {},
       "The.\nThe. Cat.",
       {{kCapital, 0, 3, "The"}, {kCapital, 5, 8, "The"}, {kCapital, 10, 13, "Cat"}, {kPeriod, 13, 13, "."}}},
      {"a doubled filler pair loses its first half",
       "you know you know it",
       kClean,
       TargetedRules::off,
       {},
       "You know it.",
       {{kRepeated, 0, 9, ""}, {kCapital, 9, 12, "You"}, {kPeriod, 20, 20, "."}}},
      {"a pause trailing a word mid-text goes",
       "we think... it works",
       kClean,
       TargetedRules::off,
       {},
       "We think it works.",
       {{kCapital, 0, 2, "We"}, {kPause, 8, 11, ""}, {kPeriod, 20, 20, "."}}},
      {"the last word's pause becomes the period",
       "we go...",
       kClean,
       TargetedRules::off,
       {},
       "We go.",
       {{kCapital, 0, 2, "We"}, {kPause, 5, 8, "."}}},
      {"a standalone pause goes with the space after it",
       "we went ... home",
       kClean,
       TargetedRules::off,
       {},
       "We went home.",
       {{kPause, 8, 12, ""}, {kCapital, 0, 2, "We"}, {kPeriod, 16, 16, "."}}},
      {"a doubled preposition and article lose the first pair",
       "put it in the in the box",
       kClean,
       TargetedRules::on,
       {},
       "Put it in the box.",
       {{kRepetition, 7, 14, ""}, {kCapital, 0, 3, "Put"}, {kPeriod, 24, 24, "."}}},
      {"a doubled article loses the first",
       "the the cat",
       kClean,
       TargetedRules::on,
       {},
       "The cat.",
       {{kRepetition, 0, 4, ""}, {kCapital, 4, 7, "The"}, {kPeriod, 11, 11, "."}}},
      {"without the targeted flag the doubled article stays",
       "the the cat",
       kClean,
       TargetedRules::off,
       {},
       "The the cat.",
       {{kCapital, 0, 3, "The"}, {kPeriod, 11, 11, "."}}},
      {"in mode format the targeted rules do not run",
       "the the cat",
       kFormat,
       TargetedRules::on,
       {},
       "The the cat.",
       {{kCapital, 0, 3, "The"}, {kPeriod, 11, 11, "."}}},
      {"a numeric self-correction loses the first number, the marker and the space",
       "meet at five, no, six tomorrow",
       kClean,
       TargetedRules::on,
       {},
       "Meet at six tomorrow.",
       {{kNumeric, 8, 18, ""}, {kCapital, 0, 4, "Meet"}, {kPeriod, 30, 30, "."}}},
      {"a correction that runs on into a number word is left alone",
       "five, no, six hundred",
       kClean,
       TargetedRules::on,
       {},
       "Five, no, six hundred.",
       {{kCapital, 0, 4, "Five"}, {kPeriod, 21, 21, "."}}},
      {"a correction inside a spoken address is left alone",
       "my email is five, no, six at example dot com",
       kClean,
       TargetedRules::on,
       {},
       "My email is five, no, six at example dot com.",
       {{kCapital, 0, 2, "My"}, {kPeriod, 44, 44, "."}}},
      {"a capitalised function word mid-sentence loses its capital",
       "we saw The cat",
       kClean,
       TargetedRules::off,
       {},
       "We saw the cat.",
       {{kCapital, 0, 2, "We"}, {kCase, 7, 10, "the"}, {kPeriod, 14, 14, "."}}},
      {"after an initial the capital stays",
       "ask J. The Smith",
       kClean,
       TargetedRules::off,
       {},
       "Ask J. The Smith.",
       {{kCapital, 0, 3, "Ask"}, {kPeriod, 16, 16, "."}}},
      {"after a sentence that ends inside a quote the case stays",
       "\xE2\x80\x9Cso end.\xE2\x80\x9D the cat",
       kClean,
       TargetedRules::off,
       {},
       "\xE2\x80\x9Cso end.\xE2\x80\x9D the cat.",
       {{kPeriod, 21, 21, "."}}},
      {"after a plain sentence end the next word gets its capital",
       "so end. the cat",
       kClean,
       TargetedRules::off,
       {},
       "So end. The cat.",
       {{kCapital, 0, 2, "So"}, {kCapital, 8, 11, "The"}, {kPeriod, 15, 15, "."}}},
      {"the pronoun i gets its capital",
       "so i think",
       kClean,
       TargetedRules::off,
       {},
       "So I think.",
       {{kCapital, 0, 2, "So"}, {kCapital, 3, 4, "I"}, {kPeriod, 10, 10, "."}}},
      {"a non-word typo is corrected",
       "in teh box",
       kClean,
       TargetedRules::off,
       {},
       "In the box.",
       {{kCapital, 0, 2, "In"}, {kTypo, 3, 6, "the"}, {kPeriod, 10, 10, "."}}},
      {"a capitalised typo is no typo",
       "in Teh box",
       kClean,
       TargetedRules::off,
       {},
       "In Teh box.",
       {{kCapital, 0, 2, "In"}, {kPeriod, 10, 10, "."}}},
      {"a known model fix applies with a context word in the window",
       "the moonshien model works",
       kClean,
       TargetedRules::off,
       {{"moonshien", "moonshine", true}},
       "The moonshine model works.",
       {{kCapital, 0, 3, "The"}, {kVocabulary, 4, 13, "moonshine"}, {kPeriod, 25, 25, "."}}},
      {"a known model fix needs a context word in the window",
       "the moonshien shone",
       kClean,
       TargetedRules::off,
       {{"moonshien", "moonshine", true}},
       "The moonshien shone.",
       {{kCapital, 0, 3, "The"}, {kPeriod, 19, 19, "."}}},
      {"the context word must lie within four words",
       "model one two three four moonshien",
       kClean,
       TargetedRules::off,
       {{"moonshien", "moonshine", true}},
       "Model one two three four moonshien.",
       {{kCapital, 0, 5, "Model"}, {kPeriod, 34, 34, "."}}},
      {"a word starting with a digit is context too",
       "we 2 moonshien",
       kClean,
       TargetedRules::off,
       {{"moonshien", "moonshine", true}},
       "We 2 moonshine.",
       {{kCapital, 0, 2, "We"}, {kVocabulary, 5, 14, "moonshine"}, {kPeriod, 14, 14, "."}}},
      {"a casing rule applies anywhere",
       "we use kubernetes daily",
       kClean,
       TargetedRules::off,
       {{"kubernetes", "Kubernetes", true}},
       "We use Kubernetes daily.",
       {{kCapital, 0, 2, "We"}, {kVocabulary, 7, 17, "Kubernetes"}, {kPeriod, 23, 23, "."}}},
      {"two enabled rules with different written forms change nothing",
       "we use kubernetes daily",
       kClean,
       TargetedRules::off,
       {{"kubernetes", "Kubernetes", true}, {"kubernetes", "KUBERNETES", true}},
       "We use kubernetes daily.",
       {{kCapital, 0, 2, "We"}, {kPeriod, 23, 23, "."}}},
      {"a disabled rule is no candidate",
       "we use kubernetes daily",
       kClean,
       TargetedRules::off,
       {{"kubernetes", "Kubernetes", true}, {"kubernetes", "KUBERNETES", false}},
       "We use Kubernetes daily.",
       {{kCapital, 0, 2, "We"}, {kVocabulary, 7, 17, "Kubernetes"}, {kPeriod, 23, 23, "."}}},
      {"a guard word only changes its casing",
       "it is not done",
       kClean,
       TargetedRules::off,
       {{"not", "NOT", true}},
       "It is NOT done.",
       {{kCapital, 0, 2, "It"}, {kVocabulary, 6, 9, "NOT"}, {kPeriod, 14, 14, "."}}},
      {"a guard word is never replaced by another word",
       "it is not done",
       kClean,
       TargetedRules::off,
       {{"not", "note", true}},
       "It is not done.",
       {{kCapital, 0, 2, "It"}, {kPeriod, 14, 14, "."}}},
      {"nothing becomes a guard word",
       "it is knot done",
       kClean,
       TargetedRules::off,
       {{"knot", "not", true}},
       "It is knot done.",
       {{kCapital, 0, 2, "It"}, {kPeriod, 15, 15, "."}}},
      {"a vocabulary form replaces a typo correction",
       "in teh box",
       kClean,
       TargetedRules::off,
       {{"teh", "Teh", true}},
       "In Teh box.",
       {{kCapital, 0, 2, "In"}, {kVocabulary, 3, 6, "Teh"}, {kPeriod, 10, 10, "."}}},
      {"a hedged spoken address is left alone but still ends with a period",
       "maybe email me at ann at example dot com",
       kClean,
       TargetedRules::on,
       {},
       "Maybe email me at ann at example dot com.",
       {{kCapital, 0, 5, "Maybe"}, {kPeriod, 40, 40, "."}}},
      {"a hedged spoken address gets no vocabulary form",
       "maybe email me at ann at example dot com",
       kClean,
       TargetedRules::on,
       {{"ann", "Ann", true}, {"example", "EXAMPLE", true}},
       "Maybe email me at ann at example dot com.",
       {{kCapital, 0, 5, "Maybe"}, {kPeriod, 40, 40, "."}}},
      {"outside the address the same rule applies",
       "ann said maybe email me at ann at example dot com",
       kClean,
       TargetedRules::on,
       {{"ann", "Ann", true}},
       "Ann said maybe email me at ann at example dot com.",
       {{kVocabulary, 0, 3, "Ann"}, {kPeriod, 49, 49, "."}}},
      {"every word removed leaves nothing", "um uh", kClean, TargetedRules::off, {}, "", {{kFiller, 0, 5, ""}}},
      {"a question mark, an exclamation mark or a digit at the end takes no period",
       "is it done? yes!",
       kClean,
       TargetedRules::off,
       {},
       "Is it done? Yes!",
       {{kCapital, 0, 2, "Is"}, {kCapital, 12, 15, "Yes"}}},
      {"a digit at the end takes no period",
       "it costs 5",
       kClean,
       TargetedRules::off,
       {},
       "It costs 5",
       {{kCapital, 0, 2, "It"}}},
      {"a protected last word takes no period",
       "we use NASA",
       kClean,
       TargetedRules::off,
       {},
       "We use NASA",
       {{kCapital, 0, 2, "We"}}},
      {"mode format fixes pauses, capitals and the period but keeps fillers and typos",
       "um so i think... The plan teh works",
       kFormat,
       TargetedRules::on,
       {{"plan", "PLAN", true}},
       "Um so I think the plan teh works.",
       {{kCapital, 0, 2, "Um"},
        {kCapital, 6, 7, "I"},
        {kPause, 13, 16, ""},
        {kCase, 17, 20, "the"},
        {kPeriod, 35, 35, "."}}},
      {"any byte other than clean and original is format",
       "um so i think",
       7,
       TargetedRules::on,
       {},
       "Um so I think.",
       {{kCapital, 0, 2, "Um"}, {kCapital, 6, 7, "I"}, {kPeriod, 13, 13, "."}}},
      {"mode format removes a standalone pause",
       "um ... ok",
       kFormat,
       TargetedRules::off,
       {},
       "Um ok.",
       {{kPause, 3, 7, ""}, {kCapital, 0, 2, "Um"}, {kPeriod, 9, 9, "."}}},
      {"mode original leaves the text as it is",
       "um I think teh",
       kOriginal,
       TargetedRules::on,
       {},
       "um I think teh",
       {},
       "original"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = apply_local_cleanup_rules(c.text, c.mode, c.rules, {}, c.targeted);
    ASSERT_TRUE(document.has_value()) << document.error().message;
    EXPECT_EQ(document->text, c.expected);
    EXPECT_EQ(document->outcome, c.tag);
    EXPECT_EQ(edits_seen(document->edits), c.edits);
    // The revision is taken from the untouched input, so an edit can be tied to the exact text its
    // offsets refer to.
    const std::string revision = compute_source_revision(c.text).value();
    for (const CleanupEdit& edit : document->edits) {
      EXPECT_EQ(edit.source_revision, revision);
      // For an insertion the range is empty, so source must be empty too; for [3, 6) in "in teh
      // box" it is "teh".
      EXPECT_EQ(edit.source, c.text.substr(edit.start_byte, edit.end_byte - edit.start_byte));
    }
    // Apart from its text, tag and edits the document is a new one.
    CleanupDocument rest = *document;
    // Text and edits were checked above, so they are cleared on a copy; the comparison then
    // catches a run that changes some other compared field.
    rest.text.clear();
    rest.edits.clear();
    EXPECT_EQ(rest, new_cleanup_document("", c.tag));
  }
}

TEST(CleanupRules, ModeOriginalAsksNothing) {
  std::size_t asks = 0;
  InterruptCheck counting = [&]() -> Result<void> {
    ++asks;
    // An ask would fail the run, so success with a count of zero shows that mode original returns
    // before its first check.
    return fail("Local cleanup stopped.");
  };
  auto document = apply_local_cleanup_rules("um I think", kOriginal, {}, counting, TargetedRules::on);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(asks, 0u);
  EXPECT_EQ(*document, new_cleanup_document("um I think", "original"));
}

// A medium text with every kind of rule in it.
constexpr std::string_view kMediumText =
    "um so i think... the. the. plan is, you know you know, to meet at five, no, six tomorrow in the in the "
    "office. maybe email me at ann at example dot com. we use kubernetes and the moonshien model teh end";

// Learns the number of asks from an uninterrupted run, then repeats the run with a stop at ask 1,
// 2 and so on, to show that the failure is passed up instead of a half-finished document.
TEST(CleanupRules, AnInterruptAtAnyAskEndsTheRunWithItsMessage) {
  const std::vector<VocabularyRule> rules = {{"kubernetes", "Kubernetes", true}, {"moonshien", "moonshine", true}};
  std::size_t asks = 0;
  InterruptCheck counting = [&]() -> Result<void> {
    ++asks;
    return ok();
  };
  // The counter runs on through these calls to find which asks belong to the address scan. This
  // relies on the run doing the same split, revision and scan first and in this order; moving a
  // step would shift the window and fail the message check.
  ASSERT_TRUE(split_source_words(kMediumText, counting).has_value());
  ASSERT_TRUE(compute_source_revision(kMediumText, counting).has_value());
  const std::size_t scan_from = asks;
  ASSERT_TRUE(find_preserved_address_spans(kMediumText, counting).has_value());
  const std::size_t scan_to = asks;
  asks = 0;
  auto whole = apply_local_cleanup_rules(kMediumText, kClean, rules, counting, TargetedRules::on);
  ASSERT_TRUE(whole.has_value());
  const std::size_t total = asks;
  ASSERT_GT(total, scan_to);

  // One step past the total no stop fires, and the result must equal the undisturbed one.
  for (std::size_t n = 1; n <= total + 1; ++n) {
    asks = 0;
    InterruptCheck stopping = [&]() -> Result<void> {
      // Equality makes the stop fire once: a step that swallowed the failure would see later asks
      // succeed, finish the run and trip the ASSERT_FALSE below.
      if (++asks == n) return fail("Stop number " + std::to_string(n) + ".");
      return ok();
    };
    auto document = apply_local_cleanup_rules(kMediumText, kClean, rules, stopping, TargetedRules::on);
    if (n > total) {
      ASSERT_TRUE(document.has_value());
      EXPECT_EQ(*document, *whole);
      continue;
    }
    ASSERT_FALSE(document.has_value()) << "ask " << n;
    // The address scan replaces the check's message with its own, so asks scan_from + 1 through
    // scan_to expect "Scan cancelled.".
    const bool in_scan = n > scan_from && n <= scan_to;
    EXPECT_EQ(document.error().message, in_scan ? "Scan cancelled." : "Stop number " + std::to_string(n) + ".")
        << "ask " << n;
  }
}

TEST(CleanupRules, MediumTextIsCleanedWhole) {
  const std::vector<VocabularyRule> rules = {{"kubernetes", "Kubernetes", true}, {"moonshien", "moonshine", true}};
  auto document = apply_local_cleanup_rules(kMediumText, kClean, rules, {}, TargetedRules::on);
  ASSERT_TRUE(document.has_value());
  // The kept "the." stays lower-case because the pause in "think..." ends no sentence and the
  // removed first "the." no longer counts, while its own period gives "Plan" a capital. The
  // address sentence gains its capital and is otherwise untouched, and "model" right after
  // "moonshien" is the context for that fix.
  EXPECT_EQ(document->text,
            "So I think the. Plan is, you know, to meet at six tomorrow in the office. Maybe email me at ann at "
            "example dot com. We use Kubernetes and the moonshine model the end.");
}

TEST(CleanupRules, FillerMarksFollowTheirSteps) {
  struct Case {
    std::string text;
    std::uint8_t mode;
    std::vector<std::optional<std::string_view>> marks;
  };
  // Marks depend on neighbours, and nullopt means the word stays. A bare "um" after "5" is taken
  // as a unit, but a second one gets both marked, and in "um, 5" the number comes too late to
  // matter. A pause alone or before "x86" stays, as does a filler inside backticks. A restarted
  // article needs a word after it and a period on both halves, but not the same case.
  const Case cases[] = {
      {"... um", kClean, {kSpokenPauseRule, kSpokenFillerRule}},
      {"go ... on", kFormat, {std::nullopt, kSpokenPauseRule, std::nullopt}},
      {"go ... x86", kClean, {std::nullopt, std::nullopt, std::nullopt}},
      {"...", kClean, {std::nullopt}},
      {"um um", kClean, {kSpokenFillerRule, kSpokenFillerRule}},
      {"5 um", kClean, {std::nullopt, std::nullopt}},
      {"5 um um", kClean, {std::nullopt, kSpokenFillerRule, kSpokenFillerRule}},
      {"um, 5", kClean, {kSpokenFillerRule, std::nullopt}},
      {"`a um b`", kClean, {std::nullopt, std::nullopt, std::nullopt}},
      {"um so", kFormat, {std::nullopt, std::nullopt}},
      {"I mean I mean so",
       kClean,
       {kRepeatedFillerRule, kRepeatedFillerRule, std::nullopt, std::nullopt, std::nullopt}},
      {"kind of\nkind of", kClean, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"The. the. go", kClean, {kRestartedArticleRule, std::nullopt, std::nullopt}},
      {"the. the.", kClean, {std::nullopt, std::nullopt}},
      {"the, the. go", kClean, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = split_source_words(c.text).value();
    auto marks = mark_spoken_fillers(c.text, words, c.mode, {});
    ASSERT_TRUE(marks.has_value());
    EXPECT_EQ(*marks, c.marks);
  }
}

TEST(CleanupRules, SentenceStateAfterAWord) {
  // A closing quote after the end mark gives ended_in_quote, even with a bracket behind it; a
  // bracket alone does not. Pause dots, an abbreviation or a capital initial end nothing, yet the
  // lower-case "a." does. The escaped bytes are the closing curly quote U+201D.
  const std::pair<std::string, SentenceState> cases[] = {
      {"end.", SentenceState::ended},
      {"end?!", SentenceState::ended},
      {"end", SentenceState::goes_on},
      {"end,", SentenceState::goes_on},
      {"end...", SentenceState::goes_on},
      {"end.\xE2\x80\x9D", SentenceState::ended_in_quote},
      {"end.')", SentenceState::ended_in_quote},
      {"end.)", SentenceState::ended},
      {"Dr.", SentenceState::goes_on},
      {"J.", SentenceState::goes_on},
      {"a.", SentenceState::ended},
      {".", SentenceState::goes_on},
      {"\xE2\x80\x9D", SentenceState::goes_on},
  };
  for (const auto& [text, state] : cases) {
    SCOPED_TRACE(text);
    auto words = split_source_words(text).value();
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(sentence_state_after(text, words[0]), state);
  }
}

TEST(CleanupRules, WordsLieInASpanWhenTheirCoreDoes) {
  // Cores: "aa" [0, 2), "bb" [4, 6) of "(bb)", "cc" [8, 10), "dd" [11, 13).
  const std::string text = "aa (bb) cc dd";
  auto words = split_source_words(text).value();
  struct Case {
    std::string name;
    std::vector<PreservedSpan> spans;
    std::vector<bool> inside;
  };
  // A word is inside when one span covers its whole core: {5, 10} cuts "bb", which starts at 4,
  // but holds "cc" at [8, 10). In the nested row the long span must still count after {4, 5} has
  // started, or "cc" and "dd" would be lost. Spans may come in any order, and {8, 8} holds
  // nothing.
  const Case cases[] = {
      {"no spans", {}, {false, false, false, false}},
      {"a span over a core but not its brackets", {{4, 6}}, {false, true, false, false}},
      {"a span that cuts a core", {{5, 10}}, {false, false, true, false}},
      {"spans out of order", {{11, 13}, {0, 2}}, {true, false, false, true}},
      {"a long span that an inner one starts after", {{0, 13}, {4, 5}}, {true, true, true, true}},
      {"an empty span", {{8, 8}}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words_in_preserved_spans(words, c.spans), c.inside);
  }
}

TEST(CleanupRules, WordListsCompareAsTheySay) {
  EXPECT_TRUE(is_function_word("The"));
  EXPECT_TRUE(is_function_word("because"));
  EXPECT_FALSE(is_function_word("THÉ"));
  EXPECT_FALSE(is_function_word("\xC4\xB0T"));  // "İT": ASCII lower-casing leaves the dotted capital
  EXPECT_TRUE(is_pronoun_i("I'll"));
  EXPECT_FALSE(is_pronoun_i("I\xE2\x80\x99ll"));  // the list's apostrophe is U+0027
  EXPECT_TRUE(is_guard_word("Wouldn't"));
  EXPECT_TRUE(is_guard_word("THOUSAND"));
  EXPECT_FALSE(is_guard_word("yes"));
  // Unlike the lists above, this one is case-sensitive and takes the bare word: a capital or an
  // attached period finds nothing, so callers must strip punctuation first.
  EXPECT_EQ(correct_nonword_typo("definately"), "definitely");
  EXPECT_EQ(correct_nonword_typo("Definately"), std::nullopt);
  EXPECT_EQ(correct_nonword_typo("teh."), std::nullopt);
}

}  // namespace
}  // namespace murmlet::cleanup
