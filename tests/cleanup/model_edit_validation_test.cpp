/*
 * Checks, on strings alone and without a server, how a model's proposed text is turned into a list
 * of edits on the source or refused with a message. The rewrite validation keeps the words and
 * lets case and marks change, while the daily validation may also let whole runs of words go.
 * Which runs those are is decided by the span finders, whose results are tested further down as
 * ranges of word positions. The tables pass a source, its revision and a candidate to a validation
 * and reduce the result to plain values that can be compared and printed. A revision that does not
 * belong to the source is refused, so it is computed from the source unless a row is about that
 * refusal.
 */
#include "cleanup/model_edit_validation.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/cleanup_rules.h"
#include "cleanup/source_words.h"

namespace murmlet::cleanup {

// gtest finds printers by the type's namespace.
inline std::ostream& operator<<(std::ostream& out, const WordSpan& span) {
  // A span is half-open and counts words, not bytes: [1, 4) covers words 1, 2 and 3.
  return out << "[" << span.first << ", " << span.end << ")";
}

namespace {

// An expected edit: the source bytes it replaces, where they start, what replaces them, who made it.
struct ExpectedEdit {
  // A byte offset in the source, before other edits are applied. An empty `source` at this place
  // means that the replacement is inserted there.
  std::size_t start = 0;
  std::string source;
  std::string replacement;
  std::string origin;
  // Compares the four fields, so an edit with the right text but the wrong origin counts as
  // different.
  friend bool operator==(const ExpectedEdit&, const ExpectedEdit&) = default;
};

std::ostream& operator<<(std::ostream& out, const ExpectedEdit& edit) {
  return out << "{" << edit.start << " '" << edit.source << "' -> '" << edit.replacement << "' " << edit.origin << "}";
}

// The edits, or the refusal's message when `error` is set.
struct ValidationOutcome {
  // Stays empty for a refusal. An accepted candidate without changes also has no edits, and the
  // empty `error` is what tells the two apart.
  std::vector<ExpectedEdit> edits;
  std::string error;
};

// Checks the revision of each edit here, so the tables need not repeat it. The edits keep the
// validator's order, which makes the later comparison sensitive to order.
ValidationOutcome outcome_of(const Result<std::vector<CleanupEdit>>& result, std::string_view revision) {
  if (!result) return {.edits = {}, .error = result.error().message};
  ValidationOutcome outcome;
  for (const CleanupEdit& edit : *result) {
    EXPECT_EQ(edit.source_revision, revision);
    outcome.edits.push_back({static_cast<std::size_t>(edit.start_byte), edit.source, edit.replacement, edit.origin});
  }
  return outcome;
}

// The words are all "word", so word k starts at byte 5k, which full_stops_from relies on.
std::string numbered_words(std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) text += (k == 0 ? "" : " ") + std::string("word");
  return text;
}

// `count` words with a full stop after the first `stops` of them.
std::string words_with_stops(std::size_t count, std::size_t stops) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) text += (k == 0 ? "" : " ") + std::string(k < stops ? "word." : "word");
  return text;
}

// The edits expected when the first `count` words gain a full stop. Word k ends at 5k + 4 in the
// source, so the stop after the third word goes in at byte 14. Stops inserted earlier do not shift
// it, as offsets refer to the unedited source.
std::vector<ExpectedEdit> full_stops_from(std::size_t count) {
  std::vector<ExpectedEdit> edits;
  for (std::size_t k = 0; k < count; ++k) edits.push_back({k * 5 + 4, "", ".", "local_model_punctuation"});
  return edits;
}

// Each row has one candidate and either the exact edits or the exact message, so the order in
// which the validation looks for problems is fixed too: a changed letter inside an address is
// reported as an address problem and not as a changed word.
TEST(ModelEditValidation, RewriteAcceptsOnlyCaseAndOneTrailingMark) {
  // An enabled rule protects the spelling of its word, so the model may not change its case. The
  // disabled one gives no protection, and "postgres" is edited like an ordinary word.
  const std::vector<VocabularyRule> vocabulary = {{.heard = "kubernetes", .written = "Kubernetes", .enabled = true},
                                                  {.heard = "postgres", .written = "Postgres", .enabled = false}};
  // The size rows need a short source. Here 532 bytes pass and 533 do not, which is 2 x 10 + 512;
  // the padding is spaces, so an accepted candidate has no edits.
  const std::string ten_bytes = "abcde fghi";
  struct Case {
    std::string name;
    std::string source;
    std::string candidate;
    ValidationOutcome expected;
    std::optional<std::string> revision = std::nullopt;  // the source's own unless given
  };
  // The limit on punctuation changes grows with the text: 3 are accepted in 12 words and 10 in 40,
  // a quarter in both, and one more refuses the whole candidate. A change of case and mark on one
  // word gives two edits, as in "okay then.", where "then" starts at byte 5 and the stop stands at
  // 9. Spacing differences give no edit, except that inside an address or a literal they are a
  // reason to refuse.
  const Case cases[] = {
      {"identical", "Hello world.", "Hello world.", {}},
      {"a lower-cased first word", "Hello world.", "hello world.", {{{0, "Hello", "hello", "local_model_case"}}}},
      {"a capitalised word", "hello world", "Hello world", {{{0, "hello", "Hello", "local_model_case"}}}},
      {"shouting", "hello", "HELLO", {{}, "Cleanup changed protected casing."}},
      {"a protected word's case", "my iPhone", "my iphone", {{}, "Cleanup changed protected casing."}},
      {"a vocabulary form in another case",
       "deploy on kubernetes",
       "deploy on Kubernetes",
       {{}, "Cleanup changed protected casing."}},
      {"a disabled vocabulary form",
       "use postgres",
       "use Postgres",
       {{{4, "postgres", "Postgres", "local_model_case"}}}},
      {"an abbreviation's stop dropped",
       "ask Dr. Smith",
       "ask Dr Smith",
       {{}, "Cleanup changed protected punctuation."}},
      {"an abbreviation's stop turned to a comma",
       "ask Mr. Smith",
       "ask Mr, Smith",
       {{}, "Cleanup changed protected punctuation."}},
      {"one mark for another", "we are done.", "we are done?", {{{11, ".", "?", "local_model_punctuation"}}}},
      {"more than one mark", "we are done", "we are done...", {{}, "Cleanup changed protected punctuation."}},
      {"case and mark on one word",
       "okay then.",
       "okay Then!",
       {{{5, "then", "Then", "local_model_case"}, {9, ".", "!", "local_model_punctuation"}}}},
      {"three changes in 12 words", numbered_words(12), words_with_stops(12, 3), {full_stops_from(3)}},
      {"the fourth change in 12 words",
       numbered_words(12),
       words_with_stops(12, 4),
       {{}, "Cleanup selected excessive punctuation changes."}},
      {"ten changes in 40 words", numbered_words(40), words_with_stops(40, 10), {full_stops_from(10)}},
      {"the eleventh change in 40 words",
       numbered_words(40),
       words_with_stops(40, 11),
       {{}, "Cleanup selected excessive punctuation changes."}},
      {"532 bytes for a 10-byte source", ten_bytes, ten_bytes + std::string(522, ' '), {}},
      {"533 bytes for a 10-byte source",
       ten_bytes,
       ten_bytes + std::string(523, ' '),
       {{}, "Cleanup proposal exceeds its size limit."}},
      {"a stale revision",
       "hello world",
       "hello world",
       {{}, "Cleanup returned a stale source revision."},
       "r0000000000000000"},
      {"a word more", "hello world", "hello big world", {{}, "Cleanup changed the source word count."}},
      {"a word less", "hello big world", "hello world", {{}, "Cleanup changed the source word count."}},
      {"a different word", "hello world", "hello there", {{}, "Cleanup changed a source word."}},
      {"new leading punctuation", "hello world", "hello (world", {{}, "Cleanup changed a source word."}},
      {"spacing only", "hello  world\tagain", "hello world again", {}},
      {"a changed character in an e-mail address",
       "maybe email me at ann at example dot com",
       "maybe email me at ann at exampel dot com",
       {{}, "Cleanup changed a preserved address-like span."}},
      {"a changed space inside a spoken address",
       "maybe email me at ann at example dot com",
       "maybe email me at ann at  example dot com",
       {{}, "Cleanup changed a preserved address-like span."}},
      {"a changed space before an address",
       "maybe email me at ann at example dot com",
       "maybe  email me at ann at example dot com",
       {}},
      {"a changed literal",
       "he said \"stop now\" twice",
       "he said \"stop Now\" twice",
       {{}, "Cleanup changed a protected literal."}},
      {"spacing inside a literal",
       "he said \"stop now\" twice",
       "he said \"stop  now\" twice",
       {{}, "Cleanup changed spacing inside a protected literal."}},
      {"a word that is neither editable nor literal",
       "run x86 code",
       "run X86 code",
       {{}, "Cleanup changed a protected literal."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A revision given by the row is used as it is, which is how the stale one reaches the
    // validation.
    const std::string revision = c.revision.value_or(compute_source_revision(c.source).value());
    const ValidationOutcome got =
        outcome_of(validate_model_rewrite(c.source, revision, c.candidate, vocabulary), revision);
    // Compared before the edits so that an unexpected refusal shows its message first.
    EXPECT_EQ(got.error, c.expected.error);
    EXPECT_EQ(got.edits, c.expected.edits);
  }
}

// Candidate and source are the same text, so the interruption is the one thing that can make these
// calls fail. The source has a spoken address and a filler in it, to give the scans something to
// find.
TEST(ModelEditValidation, InterruptMessagesPassThroughUnchanged) {
  const std::string source = "maybe email me at ann at example dot com, um, I think";
  const std::string revision = compute_source_revision(source).value();
  // Stopping at every question in turn: each answer ends the call with its own message.
  for (std::size_t stop_at = 1;; ++stop_at) {
    std::size_t asked = 0;
    // Answers with a failure at the chosen question and agrees to those before it. The counter
    // starts again with each round, so every round reaches one question further.
    InterruptCheck stopping = [&]() -> Result<void> {
      if (++asked == stop_at) return fail("Local cleanup stopped.");
      return ok();
    };
    auto result = validate_model_rewrite(source, revision, source, {}, stopping);
    if (result) {
      // If the validation asks q questions, the first success comes at stop_at = q + 1. More than
      // 10 therefore means that at least ten were asked.
      EXPECT_GT(stop_at, 10U) << "the rewrite validation asks before, during and after its work";
      break;
    }
    // Some of the questions are asked within a scan that reports an interruption in its own words,
    // so either message is right.
    ASSERT_TRUE(result.error().message == "Local cleanup stopped." || result.error().message == "Scan cancelled.")
        << result.error().message;
  }

  LocalJobControl cancelled;
  cancelled.cancel->store(true);
  // The daily validation takes the job itself and not a check function. Even an unchanged
  // candidate is not accepted once the job is cancelled or stopped.
  auto daily = validate_daily_clean(source, revision, source, {}, cancelled, CorrectionFinder::local);
  ASSERT_FALSE(daily.has_value());
  EXPECT_EQ(daily.error().message, "Local generation cancelled.");

  LocalJobControl stopped;
  // The stop flag has to be supplied, while the cancel flag used above comes with the default job.
  stopped.stop = std::make_shared<std::atomic<bool>>(true);
  daily = validate_daily_clean(source, revision, source, {}, stopped, CorrectionFinder::numeric);
  ASSERT_FALSE(daily.has_value());
  EXPECT_EQ(daily.error().message, "Local cleanup stopped.");
}

// Shows which words may go and how the removal is written. A retired run takes the space after it,
// so "um hello there" loses "um ". At the end of the text there is none after it, and the space
// before goes instead, as in " um" at byte 11.
TEST(ModelEditValidation, DailyCleanRetiresWholeCorrectionsFillersAndRestarts) {
  struct Case {
    std::string name;
    std::string source;
    std::string candidate;
    CorrectionFinder finder;
    ValidationOutcome expected;
  };
  constexpr auto local = CorrectionFinder::local;
  constexpr auto numeric = CorrectionFinder::numeric;
  // A correction has to go as a whole: dropping "no," and leaving "John," is refused with a
  // message of its own. The finder decides what counts as a correction, so the same John and Mary
  // answer is accepted under `local` and refused under `numeric`. Retirements are listed after
  // case and mark edits even when they start earlier in the text, as the run at byte 0 shows.
  const Case cases[] = {
      {"identical", "send it to John, no, Mary", "send it to John, no, Mary", local, {}},
      {"a whole correction",
       "send it to John, no, Mary",
       "send it to Mary",
       local,
       {{{11, "John, no, ", "", "daily_clean_retired"}}}},
      {"only the cue of a correction",
       "send it to John, no, Mary",
       "send it to John, Mary",
       local,
       {{}, "Cleanup partially retired a self-correction."}},
      {"a local correction under the numeric finder",
       "send it to John, no, Mary",
       "send it to Mary",
       numeric,
       {{}, "Cleanup changed a source word."}},
      {"a correction that restarts its phrase",
       "send it to John, no, to Mary",
       "send it to Mary",
       local,
       {{{8, "to John, no, ", "", "daily_clean_retired"}}}},
      {"a restarted phrase after a filler",
       "I think, um, I think so",
       "I think so",
       local,
       {{{0, "I think, um, ", "", "daily_clean_retired"}}}},
      {"a numeric correction",
       "meet at five, no, six",
       "meet at six",
       numeric,
       {{{8, "five, no, ", "", "daily_clean_retired"}}}},
      {"a numeric correction kept", "meet at five, no, six", "meet at five, no, six", numeric, {}},
      {"a retired run at word 0", "um hello there", "hello there", local, {{{0, "um ", "", "daily_clean_retired"}}}},
      {"a retired run at the last word",
       "hello there um",
       "hello there",
       local,
       {{{11, " um", "", "daily_clean_retired"}}}},
      {"every word retired", "um uh", "", local, {{{0, "um uh", "", "daily_clean_retired"}}}},
      {"case and mark edits before the retirements",
       "um Hello there.",
       "hello there!",
       local,
       {{{3, "Hello", "hello", "daily_clean_case"},
         {14, ".", "!", "daily_clean_punctuation"},
         {0, "um ", "", "daily_clean_retired"}}}},
      {"a candidate that ends before a final address",
       "maybe email me at ann at example dot com",
       "maybe",
       local,
       {{}, "Cleanup drops a preserved address-like span."}},
      {"extra words", "hello world", "hello world again", local, {{}, "Cleanup invented words."}},
      {"a word that may not go", "hello big world", "hello world", local, {{}, "Cleanup changed a source word."}},
      {"a dropped literal",
       "he said \"stop now\" twice",
       "he said twice",
       local,
       {{}, "Cleanup changed a protected literal."}},
      {"shouting", "um hello", "HELLO", local, {{}, "Cleanup changed protected casing."}},
  };
  const LocalJobControl job;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string revision = compute_source_revision(c.source).value();
    const ValidationOutcome got =
        outcome_of(validate_daily_clean(c.source, revision, c.candidate, {}, job, c.finder), revision);
    EXPECT_EQ(got.error, c.expected.error);
    EXPECT_EQ(got.edits, c.expected.edits);
    if (got.error.empty()) {
      // The accepted edits rebuild the candidate, spacing aside.
      std::vector<CleanupEdit> edits = validate_daily_clean(c.source, revision, c.candidate, {}, job, c.finder).value();
      // Applies the edits in the validator's order, in which the byte offsets may run 3, 14, 0.
      // The comparison is exact, so it also checks that each retired run took the right space with
      // it.
      EXPECT_EQ(apply_cleanup_edits(c.source, edits).value(), c.candidate);
    }
  }

  const std::string source = "hello world";
  EXPECT_EQ(validate_daily_clean(source, "r0", source, {}, job, local).error().message,
            "Cleanup returned a stale source revision.");
  // The source has 11 bytes, and 535 is one more than 2 x 11 + 512 = 534, in line with the limit
  // of the rewrite validation.
  EXPECT_EQ(validate_daily_clean(source, compute_source_revision(source).value(), std::string(535, 'x'), {}, job, local)
                .error()
                .message,
            "Cleanup proposal exceeds its size limit.");
}

// A failed search is recorded as a test failure and then compared as an empty list, so the other
// rows still run.
std::vector<WordSpan> spans_of(const Result<std::vector<WordSpan>>& spans) {
  EXPECT_TRUE(spans.has_value());
  return spans.value_or(std::vector<WordSpan>{});
}

// A span covers the words taken back and the cue, and leaves the repair standing. In "go to Paris,
// no, to Rome" the repair "to Rome" has two words, so two words before the cue go with it: words 1
// to 3, written {1, 4}.
TEST(ModelEditValidation, SpokenSelfCorrections) {
  struct Case {
    std::string text;
    std::vector<WordSpan> spans;
  };
  // The pairs with and without commas show that the cue alone is not enough, since "red actually
  // blue" can be meant as it is. After a sentence end, "Actually," takes back the whole sentence
  // before it but not the one before that, so the row beginning with "Fine." starts at word 1.
  const Case cases[] = {
      {"go to Paris, no, to Rome", {{1, 4}}},
      {"go to Paris no to Rome", {}},
      {"go to Paris, no to Rome", {}},
      {"red, actually, blue", {{0, 2}}},
      {"red actually blue", {}},
      {"red, sorry, blue", {{0, 2}}},
      {"red sorry blue", {}},
      {"red, or rather blue", {{0, 3}}},
      {"red or rather blue", {}},
      {"red, rather, blue", {{0, 2}}},
      // A repair says something new; the same words again are a restart, not a correction.
      {"to Rome, no, to Rome", {}},
      // The repair stops before ", and", so it is one word long and so is the reparandum.
      {"use red, no, blue, and green", {{1, 3}}},
      {"red. No, blue", {}},
      {"the NASA, no, ESA", {}},
      {"We meet Monday. Actually, Tuesday works.", {{0, 4}}},
      {"Fine. We meet on Monday. Actually, Tuesday works.", {{1, 6}}},
      {"We meet Monday. Actually Tuesday works.", {}},
      {"one two three four five six seven eight. Actually, nine", {}},  // 9 words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The spans are positions in this list, so the finder must be given the words split from the
    // same text.
    const auto words = split_source_words(c.text).value();
    EXPECT_EQ(spans_of(find_spoken_self_corrections(c.text, words)), c.spans);
  }
}

// In the row comments n is the length of the repeated phrase and u the number of words between its
// two occurrences. The span runs over the first occurrence and the words between, n + u in length,
// and leaves the second occurrence in the text.
TEST(ModelEditValidation, RestartedPhrases) {
  struct Case {
    std::string text;
    std::vector<WordSpan> spans;
  };
  // Overlapping finds are reported side by side here, such as {0, 3} and {1, 4}; choosing between
  // them is left to the normalisation. The last three rows lack what marks a restart: words
  // between, an unbroken sentence, or words outside quotation marks.
  const Case cases[] = {
      {"I, um, I went", {{0, 2}}},       // n = 1, u = 1
      {"to, um, well to go", {{0, 3}}},  // n = 1, u = 2
      // n = 2, u = 1 and n = 1, u = 2 from "I"; n = 1, u = 2 again from "think".
      {"I think, um, I think so", {{0, 3}, {1, 4}}},
      // n = 3, u = 1; n = 2, u = 2 from the same start and again from "could".
      {"we could go, uh, we could go now", {{0, 4}, {1, 5}}},
      {"we could go, uh well, we could go now", {{0, 5}}},  // n = 3, u = 2
      {"I think um I think so", {{0, 3}, {1, 4}}},          // a filler instead of a comma
      {"I think I think so", {}},
      {"I think, um. I think so", {}},
      {"the \"cat\", um, \"cat\" sat", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto words = split_source_words(c.text).value();
    EXPECT_EQ(spans_of(find_restarted_phrases(c.text, words)), c.spans);
  }

  // Retirable spans are both kinds, normalised once: the restart of the correction's words is the
  // same span and is kept once.
  const std::string text = "send it to John, no, to Mary";
  const auto words = split_source_words(text).value();
  // As a correction, "to John," and the cue "no," give words 2 to 4. As a restart, "to" is
  // repeated with two words between, 1 + 2 = 3 words from the same start.
  EXPECT_EQ(spans_of(find_retirable_spans(text, words)), (std::vector<WordSpan>{{2, 5}}));
}

TEST(ModelEditValidation, WordSpanNormalisation) {
  // {0, 9} goes because it is nine words long, the second {1, 3} because it is a duplicate, and
  // {2, 4} because it overlaps {1, 3}. {3, 5} and {5, 6} merely touch their neighbours and stay,
  // in sorted order.
  EXPECT_EQ(normalise_word_spans({{5, 6}, {0, 9}, {1, 3}, {2, 4}, {1, 3}, {3, 5}}),
            (std::vector<WordSpan>{{1, 3}, {3, 5}, {5, 6}}));
  // Fixes the length limit on both sides: eight words stay, nine go.
  EXPECT_EQ(normalise_word_spans({{0, 8}, {8, 17}}), (std::vector<WordSpan>{{0, 8}}));
  EXPECT_TRUE(normalise_word_spans({}).empty());
}

// The match is exact and in lower case. A capital, a missing letter or an extra one is enough to
// fail, and so is the empty string.
TEST(ModelEditValidation, ClauseWords) {
  for (std::string_view word : {"or", "and", "because", "although", "whereas", "until"}) {
    EXPECT_TRUE(is_clause_word(word)) << word;
  }
  for (std::string_view word : {"And", "then", "o", "becausee", ""}) EXPECT_FALSE(is_clause_word(word)) << word;
}

}  // namespace
}  // namespace murmlet::cleanup
