/*
 * Checks how an edited dictation becomes a learned spelling, from comparing two texts up to the
 * commands that write to the store. The first tests call the text functions directly; the
 * fixture's tests write a dictation record, run a command on it and read the record, learned
 * memory or vocabulary back. Saving an edit and learning from it are separate outcomes: the new
 * text can be stored while learned_count stays 0, and it stays stored even if learned memory then
 * refuses the entry. Learning has to be on in the settings first, which SetUp arranges.
 */
#include "features/dictation/correction_commands.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "dictation/corrections.h"
#include "dictation/dictation_history.h"
#include "dictation/learning.h"
#include "dictation/vocabulary.h"
#include "features/dictation/history_commands.h"
#include "store/settings.h"
#include "support/error_text.h"
#include "support/runtime_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// The two sentences differ in the fifth word, with four unchanged words before it and one after
// it, so the pair teaches unless a case blocks it.
const std::string kSentence = "please send it to kubernetis today";
const std::string kCorrected = "please send it to kubernetes today";

TEST(Corrections, DeriveOnlyShortSpellingChangesBetweenUnchangedWords) {
  struct Case {
    std::string name, published, corrected;
    std::optional<DerivedCorrection> expected;
  };
  // The sum in a row's name counts the unchanged words around the change: "hello wrold" to "hallo
  // wrold" keeps just one, which is too few, while "ask kubernetis, today." keeps ask and today
  // and is learned. Punctuation is left out of the comparison and of the learned words. Outer
  // spaces are trimmed, but a trailing carriage return blocks a pair that the first row learns.
  const std::vector<Case> cases = {
      {"one word respelled", kSentence, kCorrected, DerivedCorrection{"kubernetis", "kubernetes"}},
      {"punctuation around the word", "ask kubernetis, today.", "ask kubernetes, today!",
       DerivedCorrection{"kubernetis", "kubernetes"}},
      {"equal after trimming", kSentence, "  " + kSentence + " ", std::nullopt},
      {"i + j is 1", "hello wrold", "hallo wrold", std::nullopt},
      {"only the first of two words", "kubernetis today", "kubernetes today", std::nullopt},
      {"punctuation only", kSentence, kSentence + "!", std::nullopt},
      {"letter case only", kSentence, "please send it to Kubernetis today", std::nullopt},
      {"a deletion", kSentence, "please send it to today", std::nullopt},
      {"an insertion", kSentence, "please send it to kubernetis cluster today", std::nullopt},
      {"a line feed", kSentence + "\nok", kCorrected + "\nok", std::nullopt},
      {"a carriage return", kSentence, kCorrected + "\r", std::nullopt},
      {"a number", "we need five boxes today", "we need six boxes today", std::nullopt},
      {"a unit", "it is ten meters long", "it is ten feet long", std::nullopt},
      {"a direction", "then turn left here", "then turn right here", std::nullopt},
      {"more than three words", "say one two three four now", "say uno dos tres cuatro now", std::nullopt},
      {"empty", "", "x y", std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(derive_learned_corrections(item.published, item.corrected), item.expected);
  }
}

// A hit counts when no letter or digit touches it on either side, and case is ignored beyond ASCII
// too.
TEST(Corrections, WholePhrasesStandAloneIgnoringCase) {
  struct Case {
    std::string text, phrase;
    bool expected;
  };
  // The fourth row needs the search to go on after a failed hit: the first kubernetis sits inside
  // kubernetisch, the second ends at a full stop and counts. A phrase may also span words, as "it
  // to" does.
  const std::vector<Case> cases = {
      {kSentence, "kubernetis", true},
      {"Kubernetis today", "KUBERNETIS", true},
      {"ask kubernetisch today", "kubernetis", false},
      {"ask kubernetisch or kubernetis.", "kubernetis", true},
      {"x2kubernetis", "kubernetis", false},
      {"ÄRGER ist da", "ärger", true},
      {"überärger", "ärger", false},
      {"send it to", "it to", true},
      {"", "it", false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.text + " / " + item.phrase);
    EXPECT_EQ(contains_whole_phrase(item.text, item.phrase), item.expected);
  }
}

struct CorrectionCommands : testing::RuntimeFixture {
  shell::EventSink events;
  // Payloads in the order they came. A payload is JSON text, so the id a arrives with its quotes.
  std::vector<std::string> history_events;

  void SetUp() override {
    RuntimeFixture::SetUp();
    // A fatal assertion returns only from the function it stands in, so a failure in the base
    // SetUp has to be checked for here before the runtime is used.
    if (HasFatalFailure()) return;
    shell::listen_event(events, std::string(kDictationHistoryChangedEvent),
                        [this](std::string_view payload) { history_events.emplace_back(payload); });
    // Both values matter: with learning off, or with dictations not saved, an edit teaches
    // nothing.
    set_learning(true, false);
  }

  const DataStore& store() const { return runtime->store; }

  void set_learning(bool learn, bool do_not_save) {
    Settings settings = read_settings_file(store()).value();
    settings.learn_from_corrections = learn;
    settings.do_not_save_dictations = do_not_save;
    ASSERT_TRUE(store_settings(store(), settings).has_value());
  }

  // Raw text defaults to the published text because the heard phrase is looked for in the raw
  // text; a test can pass its own to make the two disagree. Writing an id again replaces its
  // record.
  DictationRecord add_dictation(const std::string& id, const std::string& published = kSentence,
                                std::optional<std::string> raw = std::nullopt,
                                RecognitionCompleteness completeness = RecognitionCompleteness::Complete) {
    DictationRecord record{.id = id,
                           .created_at = "2026-01-05T09:03:07Z",
                           .raw = raw.value_or(published),
                           .published = published,
                           .publication_stage = "cleanup",
                           .recognition_completeness = completeness};
    EXPECT_TRUE(write_dictation_record(store(), dictation_record_path(store(), id), record));
    return record;
  }
  DictationRecord stored(const std::string& id) const {
    auto held = lock_data_store(store());
    return read_dictation_record(store(), id).value();
  }
  std::vector<LearnedEntry> learning() const {
    auto held = lock_data_store(store());
    return read_learning_file(store()).value();
  }
};

TEST_F(CorrectionCommands, ACorrectedSpellingIsLearnedOnceAndLaterSourcesJoinIt) {
  add_dictation("a");
  Result<SavedCorrection> first = save_dictation_correction(events, *runtime, "a", kCorrected, " work ");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->learned_count, 1u);
  EXPECT_EQ(first->record.published, kCorrected);
  EXPECT_EQ(first->record.publication_stage, std::optional<std::string>("edited"));
  EXPECT_EQ(stored("a"), first->record);
  std::vector<LearnedEntry> entries = learning();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, LearnedEntryKind::Correction);
  EXPECT_EQ(entries[0].heard, std::optional<std::string>("kubernetis"));
  EXPECT_EQ(entries[0].text, "kubernetes");
  EXPECT_EQ(entries[0].scope, std::optional<std::string>("work"));
  EXPECT_EQ(entries[0].source_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(entries[0].source_type, "dictationCorrection");
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_FALSE(entries[0].user_pinned);
  EXPECT_EQ(history_events, std::vector<std::string>{"\"a\""});

  add_dictation("b");
  // WORK finds the entry stored under work, as this match of scopes ignores case. learned_count
  // counts new entries, so joining a source to an existing one gives 0 although learned memory
  // changes.
  Result<SavedCorrection> second = save_dictation_correction(events, *runtime, "b", kCorrected, "WORK");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->learned_count, 0u);
  entries = learning();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source_ids, (std::vector<std::string>{"a", "b"}));

  Result<json::Record> reply = write_learn_correction_reply(second);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->begin().key(), "record");
  EXPECT_EQ((*reply)["record"]["published"], kCorrected);
  EXPECT_EQ((*reply)["learnedCount"], 0);
  EXPECT_EQ(testing::error_of(write_learn_correction_reply(fail("No."))), "No.");
}

// Learning is optional to a save: when a condition for it is missing, the edit is still stored and
// the command still succeeds.
TEST_F(CorrectionCommands, EditsThatMayNotTeachAreSavedWithoutLearning) {
  // The defaults describe an edit that teaches, and a row names only the fields that stop it, so
  // the zero count can be put down to them.
  struct Case {
    std::string name;
    std::optional<std::string> scope = "work";
    bool learn = true;
    bool do_not_save = false;
    RecognitionCompleteness completeness = RecognitionCompleteness::Complete;
    std::string published = kSentence;
    std::string corrected = kCorrected;
    std::optional<std::string> raw = std::nullopt;
  };
  const std::vector<Case> cases = {
      {.name = "no scope", .scope = std::nullopt},
      {.name = "a blank scope", .scope = " \t "},
      {.name = "learning off", .learn = false},
      {.name = "dictations not saved", .do_not_save = true},
      {.name = "an incomplete recognition", .completeness = RecognitionCompleteness::Incomplete},
      {.name = "i + j is 1", .published = "kubernetis today", .corrected = "kubernetes today"},
      {.name = "punctuation only", .corrected = kSentence + "."},
      {.name = "letter case only", .corrected = "please send it to Kubernetis today"},
      {.name = "a number", .published = "we need five boxes", .corrected = "we need six boxes"},
      {.name = "a unit", .published = "it is ten meters long", .corrected = "it is ten feet long"},
      {.name = "a direction", .published = "then turn left here", .corrected = "then turn right here"},
      {.name = "more than three words",
       .published = "say one two three four now",
       .corrected = "say uno dos tres cuatro now"},
      {.name = "heard only inside a longer word", .raw = "please send it to kubernetisch today"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    set_learning(item.learn, item.do_not_save);
    add_dictation("d", item.published, item.raw, item.completeness);
    // In the last row the published text has kubernetis but the raw text has kubernetisch, so the
    // phrase does not stand alone in the raw text and is not learned.
    Result<SavedCorrection> saved = save_dictation_correction(events, *runtime, "d", item.corrected, item.scope);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(saved->learned_count, 0u);
    EXPECT_EQ(stored("d").published, item.corrected);
    EXPECT_TRUE(learning().empty());
  }
}

TEST_F(CorrectionCommands, RefusalsLeaveTheRecordAsItWas) {
  const DictationRecord original = add_dictation("a");
  struct Case {
    std::string name;
    std::string id = "a";
    std::string text = kCorrected;
    std::optional<std::string> scope = "work";
    bool copying = false;
    std::string message;
  };
  // The first row is one byte over the limit of 160. The bytes C2 85 are the UTF-8 form of U+0085,
  // a control character outside ASCII. The text with a NUL is built with its length, 3, since a
  // string made from the bare literal would end after one character.
  const std::vector<Case> cases = {
      {.name = "161-byte scope",
       .scope = std::string(161, 's'),
       .message = "Learning scopes must be at most 160 bytes without control characters."},
      {.name = "control character in the scope",
       .scope = "wo\x01rk",
       .message = "Learning scopes must be at most 160 bytes without control characters."},
      {.name = "C1 control in the scope",
       .scope = "wo\xC2\x85rk",
       .message = "Learning scopes must be at most 160 bytes without control characters."},
      {.name = "a copy or delivery runs",
       .copying = true,
       .message = "Wait for the current copy or delivery to finish before editing."},
      {.name = "bad id", .id = "../a", .message = "Invalid record identifier."},
      {.name = "NUL in the text",
       .text = std::string("a\0b", 3),
       .message = "Corrected dictation exceeds the 2 MiB text limit or contains a null character."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // The guard is a temporary that ends with this statement, so the slot is unlocked when the
    // command runs. Assigning in each row also clears the flag after the row that sets it.
    lock(runtime->dictation.slot).value()->final_text_copying = item.copying;
    EXPECT_EQ(testing::error_of(save_dictation_correction(events, *runtime, item.id, item.text, item.scope)),
              item.message);
    EXPECT_EQ(stored("a"), original);
    EXPECT_TRUE(learning().empty());
  }
  EXPECT_TRUE(history_events.empty());
  lock(runtime->dictation.slot).value()->final_text_copying = false;
  // 160 bytes is the longest scope accepted. This save also teaches, which shows that the refusals
  // left nothing behind that blocks a later one.
  Result<SavedCorrection> longest = save_dictation_correction(events, *runtime, "a", kCorrected, std::string(160, 's'));
  ASSERT_TRUE(longest.has_value()) << longest.error().message;
  EXPECT_EQ(longest->learned_count, 1u);
}

// The callback runs inside the save and stores learned memory there. The list it stores is empty,
// as learned memory was before, and still the correction is not added: that a save took place
// counts, not what it changed.
TEST_F(CorrectionCommands, ACorrectionRacingALearningSaveLearnsNothing) {
  add_dictation("a");
  Result<SavedCorrection> saved = correction_commands_detail::save_dictation_correction(
      events, *runtime, "a", kCorrected, "work", [this] { ASSERT_TRUE(save_learning(store(), {}).has_value()); });
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved->learned_count, 0u);
  EXPECT_EQ(stored("a").published, kCorrected);
  EXPECT_TRUE(learning().empty());
}

// At the entry limit a new correction is dropped without an error, and no entry is pushed out to
// make room.
TEST_F(CorrectionCommands, FullLearnedMemoryLearnsNothingMore) {
  std::vector<LearnedEntry> full;
  for (std::size_t index = 0; index < kLearnedMaxEntries; ++index) {
    full.push_back({.id = "m" + std::to_string(index),
                    .kind = LearnedEntryKind::Canonical,
                    .text = "Word" + std::to_string(index),
                    .source_ids = {},
                    .source_type = "manual",
                    .enabled = true,
                    .user_pinned = true});
  }
  {
    auto held = lock_data_store(store());
    ASSERT_TRUE(write_learning_file(store(), full).has_value());
  }
  add_dictation("a");
  Result<SavedCorrection> saved = save_dictation_correction(events, *runtime, "a", kCorrected, "work");
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved->learned_count, 0u);
  EXPECT_EQ(learning(), full);
}

// The match of an existing entry ignores ASCII case only; the validator compares Unicode lower
// case, so a new entry that collides with one spelled with another non-ASCII case is refused
// when learned memory is written, after the record was saved.
TEST_F(CorrectionCommands, ALearnedEntryTheValidatorRefusesFailsAfterTheRecordIsSaved) {
  // Here Ärgr and ärgr count as two phrases for the match and as one for the validator, both in
  // scope work.
  const LearnedEntry existing{.id = "old",
                              .kind = LearnedEntryKind::Correction,
                              .text = "Ärger",
                              .heard = "Ärgr",
                              .scope = "work",
                              .source_ids = {"x"},
                              .source_type = "dictationCorrection"};
  {
    auto held = lock_data_store(store());
    ASSERT_TRUE(write_learning_file(store(), {existing}).has_value());
  }
  add_dictation("a", "ich habe ärgr heute");
  Result<SavedCorrection> saved = save_dictation_correction(events, *runtime, "a", "ich habe ärger heute", "work");
  EXPECT_EQ(testing::error_of(saved), "Resolve conflicting corrections within the same scope before enabling them.");
  EXPECT_EQ(stored("a").published, "ich habe ärger heute");
  EXPECT_EQ(learning(), std::vector<LearnedEntry>{existing});
}

// The first pass edits a while b is the latest; its blank text must leave the shown text and the
// copy flag alone. The second pass edits the latest itself.
TEST_F(CorrectionCommands, EditingTheLatestDictationUpdatesWhatIsShownAndCopied) {
  for (const bool latest : {false, true}) {
    SCOPED_TRACE(latest);
    add_dictation("a");
    *lock(runtime->dictation.latest_id).value() = latest ? "a" : "b";
    *lock(runtime->dictation.last_text).value() = kSentence;
    {
      auto state = lock(runtime->app_state).value();
      state->output_text = kSentence;
      state->can_copy_last = true;
    }
    ASSERT_TRUE(save_dictation_correction(events, *runtime, "a", latest ? kCorrected : "  ", std::nullopt));
    auto state = lock(runtime->app_state).value();
    EXPECT_EQ(state->output_text, latest ? kCorrected : kSentence);
    EXPECT_EQ(state->publication_stage, latest ? std::optional<std::string>("edited") : std::nullopt);
    EXPECT_TRUE(state->can_copy_last);
    EXPECT_EQ(*lock(runtime->dictation.last_text).value(), std::optional<std::string>(latest ? kCorrected : kSentence));
  }
  // A blank edit of the latest leaves nothing to copy.
  ASSERT_TRUE(save_dictation_correction(events, *runtime, "a", " ", std::nullopt));
  // The last pass left a as the latest and the flag true, so the change to false comes from the
  // blank edit.
  EXPECT_FALSE(lock(runtime->app_state).value()->can_copy_last);
}

// Unlike the save above, learn_correction takes the heard and written phrases from the caller and
// writes to the vocabulary. The stored dictation only has to show that the phrase was heard.
TEST_F(CorrectionCommands, LearnCorrectionAddsOrConfirmsOneVocabularyEntry) {
  add_dictation("a");
  EXPECT_EQ(testing::error_of(learn_correction(store(), "a", "kubernetes", "Kubernetes")),
            "The heard phrase must occur in the original dictation.");
  EXPECT_EQ(testing::error_of(learn_correction(store(), "a", "  ", "Kubernetes")),
            "The heard phrase must occur in the original dictation.");
  EXPECT_EQ(testing::error_of(learn_correction(store(), "a", "kubernet", "Kubernetes")),
            "The heard phrase must occur in the original dictation.");
  EXPECT_FALSE(fs::exists(vocabulary_file_path(store())));

  // The outer spaces go and the caller's capitals stay, while the lookup in the dictation ignores
  // case: the record has kubernetis in lower case.
  Result<std::vector<VocabularyEntry>> added = learn_correction(store(), "a", " Kubernetis ", " Kubernetes ");
  ASSERT_TRUE(added.has_value()) << added.error().message;
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0].heard, "Kubernetis");
  EXPECT_EQ((*added)[0].written, "Kubernetes");
  EXPECT_TRUE((*added)[0].enabled);
  EXPECT_EQ((*added)[0].scope, std::nullopt);

  // Heard phrases are matched without regard to case but written forms with it, so kubernetes
  // conflicts with the stored Kubernetes.
  EXPECT_EQ(testing::error_of(learn_correction(store(), "a", "kubernetis", "kubernetes")),
            "This heard phrase already has a different spelling. Edit it in Vocabulary to change it.");

  std::vector<VocabularyEntry> disabled = *added;
  disabled[0].enabled = false;
  ASSERT_TRUE(save_vocabulary(store(), disabled).has_value());
  // Repeating the same spelling confirms the disabled entry: it is switched on again, and its
  // heard form stays Kubernetis rather than becoming KUBERNETIS.
  Result<std::vector<VocabularyEntry>> again = learn_correction(store(), "a", "KUBERNETIS", "Kubernetes");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *added);
  EXPECT_EQ(get_vocabulary(store()).value(), *added);

  EXPECT_FALSE(learn_correction(store(), "a", "today", " ").has_value());
  EXPECT_EQ(get_vocabulary(store()).value(), *added);
  EXPECT_FALSE(learn_correction(store(), "missing", "today", "Today").has_value());
}

}  // namespace
}  // namespace murmlet
