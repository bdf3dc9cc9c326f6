/*
 * Checks how recognized speech becomes published text: which learned corrections are collected for
 * it, and when the cleanup hand-off falls back on the local rules instead of a model pass.
 * LearningStore writes real settings and learned entries into a temporary data folder, while
 * HandOff holds session defaults that a test changes before run() builds the context from them.
 * Expected texts come from the cleanup engine through rules_clean, so the hand-off is compared
 * with the engine and the rules' wording is not fixed here. The admit callback stands in for model
 * admission and lets a test count attempts, move the clock or cancel in the middle of a wait. Each
 * hand-off test begins with a FreshResourceState, because the text job it may look at is
 * process-wide.
 */
#include "dictation/speech_cleanup.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cleanup/cleanup_engine.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/dictation_steps.h"
#include "dictation/learning.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "support/fresh_resource_state.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::FreshResourceState;
using testing::TempDir;

// Takes the heard phrase before the replacement text, the reverse of the order of the fields in
// LearnedEntry. All of these are strings, so swapped arguments would still compile.
LearnedEntry pinned(std::string id, LearnedEntryKind kind, std::string heard, std::string text, std::string scope) {
  return {.id = std::move(id),
          .kind = kind,
          .text = std::move(text),
          .heard = std::move(heard),
          .scope = std::move(scope),
          .source_ids = {},
          .source_type = "manual",
          .enabled = true,
          .user_pinned = true};
}

// A data folder whose settings learn from corrections (or not) and whose learned memory is given.
struct LearningStore {
  // Declared before `store`, which is built from its path; members are initialized in declaration
  // order.
  TempDir temp;
  DataStore store = make_data_store(temp.path());

  explicit LearningStore(std::vector<LearnedEntry> entries, bool learn = true) {
    // The folder stays empty, so an entry that names a source dictation has nothing behind it and
    // counts as stale.
    fs::create_directories(temp / "dictations");
    SettingsFile file;
    file.settings.learn_from_corrections = learn;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads the settings.
    std::ofstream(temp / "settings.json") << write_settings_file_json(file).value();
    // A constructor cannot use the ASSERT macros, as they return from the function, so a failed
    // write is reported but the test goes on.
    EXPECT_TRUE(write_learning_file(store, entries)) << "the fixture's entries are valid";
  }
};

TEST(LearnedCorrections, PinnedFirstWithinTheBudgetAndWithoutCaseConflicts) {
  std::string cjk;
  for (int i = 0; i < 120; ++i) cjk += "漢";
  std::string scope;
  // Joins 204 words of four bytes with 203 spaces: 816 + 203 = 1,019 bytes, the scope size used in
  // the budget sum below.
  for (int i = 0; i < 204; ++i) scope += (i ? " " : "") + std::string("work");
  LearningStore s({
      // 360 + 1,019 + 360 + 16 bytes: over the budget on its own, so it is skipped.
      pinned("big", LearnedEntryKind::Canonical, cjk, cjk, scope),
      // Heard phrases equal but for ASCII case, with different texts: both dropped.
      pinned("k1", LearnedEntryKind::Correction, "Kubernetis", "Kubernetes", "work"),
      pinned("k2", LearnedEntryKind::Correction, "kubernetis", "kubernetes", "office"),
      pinned("c1", LearnedEntryKind::Correction, "colour", "color", "Paint  Walls"),
  });
  // The text holds the heard phrase and the scope words of every entry, ASCII case aside. What is
  // missing from the result was therefore dropped for the budget or the conflict, not for want of
  // a match.
  const std::string text = "At work in the office kubernetis runs " + cjk + " now. The paint walls colour is fine.";

  // The stored scope "Paint  Walls" comes back as two lower-case words, so neither its capitals
  // nor its double space may keep it from matching "paint walls" in the text.
  const std::vector<VocabularyCorrection> expected = {
      {.heard = "colour", .written = "color", .scope_words = {"paint", "walls"}, .enabled = true}};
  EXPECT_EQ(collect_learned_corrections(s.store, text, CleanupMode::Clean), expected);

  // Only mode clean takes any; nothing without a store, for a blank text, or when learning is off.
  EXPECT_TRUE(collect_learned_corrections(s.store, text, CleanupMode::Format).empty());
  EXPECT_TRUE(collect_learned_corrections(s.store, text, CleanupMode::Original).empty());
  EXPECT_TRUE(collect_learned_corrections(std::nullopt, text, CleanupMode::Clean).empty());
  EXPECT_TRUE(collect_learned_corrections(s.store, " \n ", CleanupMode::Clean).empty());
  // The entry and the text would match if learning were on, so the setting alone accounts for the
  // empty result.
  LearningStore off({pinned("c1", LearnedEntryKind::Correction, "colour", "color", "paint")}, false);
  EXPECT_TRUE(collect_learned_corrections(off.store, "paint colour", CleanupMode::Clean).empty());
}

// Fourteen entries qualify and two must be left out. The words differ in length so that the order
// of the twelve taken can be checked as well as their number.
TEST(LearnedCorrections, AtMostTwelveTakenInTheSortedOrder) {
  std::vector<LearnedEntry> entries;
  std::string text = "paint";
  const std::vector<std::string> words = {"colour",  "flavour", "honour", "labour", "neighbour", "rumour", "savour",
                                          "harbour", "humour",  "odour",  "vapour", "armour",    "favour", "valour"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string written = words[i].substr(0, words[i].size() - 2) + "or";
    entries.push_back(pinned("e" + std::to_string(i), LearnedEntryKind::Correction, words[i], written, "paint"));
    // Puts the scope word on both sides of each heard word, giving "paint colour paint flavour
    // paint" and so on, so that scope does not limit the count.
    text += " " + words[i] + " paint";
  }
  LearningStore s(entries);
  const std::vector<VocabularyCorrection> taken = collect_learned_corrections(s.store, text, CleanupMode::Clean);
  // This has to be an ASSERT, since front() below is undefined on an empty vector.
  ASSERT_EQ(taken.size(), 12U);
  // All pinned with no sources: the shorter text first, ties in memory order.
  EXPECT_EQ(taken.front().heard, "odour");
  // Compares neighbours with "less or equal" because ten of the words have six letters, so equal
  // lengths next to each other are expected.
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_LE(taken[i - 1].written.size(), taken[i].written.size());
}

// The id is compared with a literal, so any change to it shows up here and has to be made on
// purpose, together with this value.
TEST(DuzuvuViraPolicy, IdentifiesTheSmartPromptAndTheConservativeProfile) {
  EXPECT_EQ(duzuvuvira_policy_id(), "d7a574b29114904bc534ee377358e03fa194b6d6024706ae65ea0576cf854f4f");
}

// One hand-off with a session's defaults and the events it sent.
struct HandOff {
  TempDir temp;
  SessionOptions options;
  SessionFlag cancel = std::make_shared<std::atomic<bool>>(false);
  SessionFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<CachedRecognizer> cached;
  std::optional<std::string> prewarm;
  LocalModelAdmission admit;
  Clock clock = system_clock();
  // Declared before `sender`, so it is also initialized first, whatever order the constructor
  // lists.
  Receiver<DictationEvent> received;
  Sender<DictationEvent> sender;

  // One make_channel call has to supply both members, so this constructor delegates and lets the
  // other one split the pair.
  HandOff() : HandOff(make_channel<DictationEvent>()) {}
  explicit HandOff(std::pair<Sender<DictationEvent>, Receiver<DictationEvent>> channel)
      : received(std::move(channel.second)), sender(std::move(channel.first)) {
    options.asr_model = "whisper-small";
    options.data_root = temp.path();
  }

  // Builds the context anew on each call, so changes to the options, flags, clock or callback
  // count if they are made before run(). Session 7 and 12 ms are arbitrary marks that the tests
  // look for in the result. The fixture creates neither the "rewrite" nor the "models" folder.
  Result<DictationResult> run(const RecognitionResult& recognized) {
    CleanupHandOff context{.options = options,
                           .rewrite_model_folder = temp / "rewrite",
                           .models_folder = temp / "models",
                           .session = 7,
                           .cancel = cancel,
                           .cleanup_stop = stop,
                           .prewarm_admitted = prewarm,
                           .events = &sender,
                           .cached = cached,
                           .finish_ms = 12,
                           .clock = clock,
                           .admit = admit};
    return hand_off_to_cleanup(context, recognized);
  }
  std::vector<DictationEvent> events() {
    // Takes only what is already queued and does not wait, so it is meant to be called after run()
    // has returned; a second call gives only later events.
    std::vector<DictationEvent> all;
    while (auto event = received.try_recv()) all.push_back(std::move(*event));
    return all;
  }
};

// What the engine makes of `text` with the local rules.
// The stop flag is the session's own unless `stopped` says how a flag of the run stands.
cleanup::CleanupDocument rules_clean(const HandOff& h, const std::string& text, CleanupMode mode,
                                     bool stopped = false) {
  // The cancel flag is the fixture's own, whereas the stop flag is a new one holding `stopped`. A
  // test that raised h.stop must therefore pass that on itself. No corrections are handed over.
  return cleanup::clean_transcript(h.temp / "rewrite", text, mode, {}, {}, kLocalRulesModelId,
                                   h.options.cleanup_profile, h.cancel, std::make_shared<std::atomic<bool>>(stopped),
                                   1);
}

TEST(CleanupHandOff, TheRulesCleanWhenNoModelPassRuns) {
  FreshResourceState fresh;
  struct Case {
    std::string name;
    bool incomplete;
    std::string model;
    // `mode` is what the session asks for and `rules_mode` what the rules are expected to run in.
    // They differ only for the incomplete result, where Clean is asked for and Original is used.
    CleanupMode mode;
    CleanupMode rules_mode;
  };
  const std::vector<Case> cases = {
      {"incomplete", true, "lfm2.5-1.2b", CleanupMode::Clean, CleanupMode::Original},
      {"duzuvuvira in format", false, std::string(kDuzuvuViraModelId), CleanupMode::Format, CleanupMode::Format},
      {"local rules", false, "local-rules", CleanupMode::Clean, CleanupMode::Clean},
      {"mode original", false, "lfm2.5-1.2b", CleanupMode::Original, CleanupMode::Original},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOff h;
    h.options.cleanup_model = c.model;
    h.options.cleanup_mode = c.mode;
    // Admission would be granted if asked for, so only this flag shows that the hand-off never
    // tried to get a model.
    bool asked = false;
    h.admit = [&](std::string_view, std::string_view, std::string_view) -> Result<void> {
      asked = true;
      return ok();
    };
    // The two texts differ by the final "ok", which shows that cleaning starts from `text` while
    // the result's `raw` comes from `original_text`.
    RecognitionResult recognized{.text = "um so the the report is ready",
                                 .original_text = "um so the the report is ready ok",
                                 .warnings = {"w1"}};
    if (c.incomplete) recognized.completeness = RecognitionCompleteness::Incomplete;
    Result<DictationResult> result = h.run(recognized);
    ASSERT_TRUE(result) << result.error().message;
    const cleanup::CleanupDocument expected = rules_clean(h, recognized.text, c.rules_mode);
    EXPECT_EQ(result->published, expected.text);
    EXPECT_EQ(result->raw, "um so the the report is ready ok");
    EXPECT_EQ(result->recognition_warnings, std::vector<std::string>{"w1"});
    EXPECT_EQ(result->asr_model, "whisper-small");
    EXPECT_EQ(result->publication_stage, expected.publication_stage.value_or(""));
    EXPECT_EQ(result->cleanup_policy_version, expected.profile);
    EXPECT_EQ(result->cleanup_policy_id, cleanup::cleanup_policy_hash(h.options.cleanup_profile));
    EXPECT_FALSE(result->cleanup_status);
    EXPECT_EQ(result->finish_ms, 12U);
    EXPECT_EQ(result->incomplete, c.incomplete);
    EXPECT_EQ(result->session, 7U);
    EXPECT_FALSE(asked) << "no model is waited for";
    EXPECT_TRUE(h.events().empty()) << "no Cleaning event";
    EXPECT_FALSE(lock_resource_state().value()->active_text_job);
  }
}

// Learned corrections go with a complete result only: an incomplete one is cleaned by the rules
// in mode original with the session's vocabulary alone, and learned memory is not even read (so
// not pruned either).
TEST(CleanupHandOff, AnIncompleteResultTakesNoLearnedCorrections) {
  FreshResourceState fresh;
  // The complete run is the control: it proves that the entry does apply to this text, so its
  // absence from the incomplete run means something.
  for (const bool incomplete : {false, true}) {
    SCOPED_TRACE(incomplete ? "incomplete" : "complete");
    // A case fix, which the rules apply wherever the word stands, and an entry learned from a
    // dictation that is gone, which pruning removes.
    LearnedEntry stale = pinned("s1", LearnedEntryKind::Correction, "raport", "report", "ready");
    stale.user_pinned = false;
    stale.source_type = std::string(kDictationCorrectionSource);
    stale.source_ids = {"gone"};
    LearningStore learned({pinned("m1", LearnedEntryKind::Correction, "murmlet", "MurmLet", "ready"), stale});
    HandOff h;
    h.options.cleanup_model = "local-rules";
    h.options.store = learned.store;
    RecognitionResult recognized{.text = "the murmlet is ready"};
    if (incomplete) recognized.completeness = RecognitionCompleteness::Incomplete;
    Result<DictationResult> result = h.run(recognized);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->published.find("MurmLet") != std::string::npos, !incomplete) << result->published;
    if (incomplete) {
      EXPECT_EQ(result->published, rules_clean(h, recognized.text, CleanupMode::Original).text);
    }
    // Two entries were written. The complete run reads the memory and prunes the stale one,
    // leaving 1; the incomplete run leaves the file alone, so 2 remain. "raport" is not in the
    // text, so the stale entry shows only in this count.
    EXPECT_EQ(read_learning_file(learned.store).value().size(), incomplete ? 2U : 1U);
    EXPECT_TRUE(h.events().empty()) << "no Cleaning event";
  }
}

// Covers a wait that ends without admission, either because the stop flag is already up or because
// the time limit passes. The stop cases expect 0 attempts and no note, the refused ones a single
// attempt and a note about the busy model.
TEST(CleanupHandOff, AFailedWaitFallsBackToTheRulesWithItsNote) {
  FreshResourceState fresh;
  const std::string lfm = "lfm2.5-1.2b";
  const std::string duzu(kDuzuvuViraModelId);
  // Gives, for example, "Local text inference stayed busy while waiting (cleanup/lfm2.5-1.2b). Not
  // enough memory." Only a refusal other than plain "Busy." is quoted in the note this way.
  auto busy_text = [](const std::string& model, const std::string& refusal) {
    return "Local text inference stayed busy while waiting (cleanup/" + model + "). " + refusal;
  };
  const std::string plain_note = "model_busy_fallback; local rules used while text inference was busy. ";
  struct Case {
    std::string name;
    std::string model;
    bool raise_stop;
    std::string refusal;
    std::string note;  // before the rules' stage text
    // Set only for the DuzuvuVira model, which reports why its pass did not take place; for the
    // other model the status stays empty.
    std::optional<std::string> status;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"stopped", lfm, true, "Busy.", "", std::nullopt, 0},
      {"not enough kept", lfm, false, "Not enough memory.",
       "model_busy_fallback; local rules used (" + busy_text(lfm, "Not enough memory.") + "). ", std::nullopt, 1},
      {"busy without a reason", lfm, false, "Busy.", plain_note, std::nullopt, 1},
      {"duzuvuvira tries once", duzu, false, "Busy.", plain_note, "model_busy", 1},
      {"duzuvuvira stopped", duzu, true, "Busy.", "", "cleanup_stopped", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOff h;
    ManualClock manual = make_manual_clock();
    // The clock is shared with `manual`, so advancing `manual` inside the callback moves the time
    // that the wait measures.
    h.clock = manual;
    h.options.cleanup_model = c.model;
    h.options.cleanup_mode = CleanupMode::Clean;
    h.stop->store(c.raise_stop);
    int attempts = 0;
    h.admit = [&](std::string_view role, std::string_view model, std::string_view label) -> Result<void> {
      EXPECT_EQ(role, "cleanup");
      EXPECT_EQ(model, c.model);
      EXPECT_EQ(label, "dictation cleanup");
      ++attempts;
      // The refusal lasts past the 30-second limit, so the wait never sleeps on the manual clock.
      advance(manual, std::chrono::seconds(31));
      return fail(c.refusal);
    };
    const RecognitionResult recognized{.text = "um the report is ready"};
    Result<DictationResult> result = h.run(recognized);
    ASSERT_TRUE(result) << result.error().message;
    // The rules run with the session's stop flag, except in the DuzuvuVira fallback, whose
    // private flag is never raised.
    const bool engine_stopped = c.raise_stop && c.model != duzu;
    const cleanup::CleanupDocument expected = rules_clean(h, recognized.text, CleanupMode::Clean, engine_stopped);
    EXPECT_EQ(result->published, expected.text);
    // The note comes first and the rules' own stage text follows it unchanged, which is why the
    // notes end in a space.
    EXPECT_EQ(result->publication_stage, c.note + expected.publication_stage.value_or(""));
    EXPECT_EQ(result->cleanup_status, c.status);
    EXPECT_EQ(result->cleanup_policy_id, cleanup::cleanup_policy_hash(h.options.cleanup_profile));
    // With no model pass, the text before the model is the same as the published one, and the
    // guard reason is "rules" unless the engine gave its own.
    if (c.status) {
      EXPECT_EQ(result->pre_model_text, expected.text);
      EXPECT_EQ(result->guard_reason, expected.guard_reason.value_or("rules"));
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_TRUE(h.events().empty()) << "no model pass, no Cleaning event";
  }
}

// Cancellation is tried at two points: before the hand-off starts, and from inside the admission
// callback while it waits.
TEST(CleanupHandOff, ACancelledSessionOrWaitEndsTheHandOff) {
  FreshResourceState fresh;
  HandOff before;
  before.cancel->store(true);
  EXPECT_EQ(before.run({.text = "hello"}).error().message, "Dictation cancelled.");

  HandOff waiting;
  waiting.options.cleanup_model = "lfm2.5-1.2b";
  waiting.admit = [&](std::string_view, std::string_view, std::string_view) -> Result<void> {
    // Cancels and refuses in the same call, so the wait has to look at the flag after a refusal.
    // Otherwise it would go on until its limit and publish the rules' text.
    waiting.cancel->store(true);
    return fail("Busy.");
  };
  EXPECT_EQ(waiting.run({.text = "hello"}).error().message, "Dictation cancelled.");
}

TEST(CleanupHandOff, TheFollowUpStepsRunInOrderOnTheDocument) {
  FreshResourceState fresh;
  // Declared before the table and `steps`, so it outlives the lambdas that write to it by
  // reference.
  std::vector<std::string> calls;
  cleanup::DictationStepTable table{
      .proofread =
          [&](const cleanup::DictationStepInputs& inputs, cleanup::CleanupDocument& document) {
            calls.push_back("proofread " + std::string(inputs.proofreader ? "on" : "off") +
                            (inputs.store ? " store " + data_root(*inputs.store).filename().string() : ""));
            // Each step appends its own mark to the document, so the published text shows both the
            // order of the steps and that the second one worked on the first one's output.
            document.text += " [proofread]";
          },
      .layout =
          [&](const fs::path& folder, const cleanup::DictationStepInputs& inputs, cleanup::CleanupDocument& document) {
            calls.push_back("layout " + folder.filename().string() + (inputs.incomplete ? " incomplete" : ""));
            document.text += " [layout]";
          },
  };
  ScopedSlotValue steps(cleanup::dictation_step_table(), table);
  HandOff h;
  h.options.cleanup_model = "local-rules";
  h.options.proofreader = true;
  // The path is made canonical here and again for `store_name`, so the folder names compare equal
  // even if the temporary path runs through a symbolic link.
  h.options.store = make_data_store(fs::canonical(h.temp.path()));
  Result<DictationResult> result = h.run({.text = "hello"});
  ASSERT_TRUE(result);
  const std::string store_name = fs::canonical(h.temp.path()).filename().string();
  // The layout step gets the models folder rather than the rewrite folder, and there is no
  // "incomplete" mark because the recognition was complete.
  EXPECT_EQ(calls, (std::vector<std::string>{"proofread on store " + store_name, "layout models"}));
  EXPECT_TRUE(result->published.ends_with(" [proofread] [layout]")) << result->published;
}

}  // namespace
}  // namespace murmlet
