/*
 * Checks which stages a cleanup run goes through for a given mode, model and profile, and what
 * they receive and leave in the document. Most tests replace the punctuation and model passes with
 * Doubles, which record their input and return recognisable text, while the cleanup rules stay
 * real; engine_rows supplies the cases for one shared loop. Text goes through structured clean,
 * the rules, the punctuation pass and at most one model pass, with the cancel and stop flags
 * shared by test, engine and doubles. The last two tests run the engine's own stages.
 */
#include "cleanup/cleanup_engine.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/source_words.h"
#include "models/model_manager.h"
#include "models/punctuation_package.h"
#include "punctuation/punctuation_host.h"
#include "store/recognition_diagnostics.h"
#include "support/fake_text_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/text_model_ids.h"

namespace murmlet::cleanup {

namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kModelId = "lfm2.5-1.2b";
const std::string kSmartModel(kSmartCleanupModelId);
// The doubles record this path without opening it, so nothing has to exist there.
const std::filesystem::path kFolder = "/models/rewrite";

// Sets just the version and the structured switch. The other fields keep the defaults of
// CleanupProfile, and the loop below compares those defaults with the flags a pass received.
CleanupProfile profile_of(std::string version, bool structured = true) {
  CleanupProfile profile;
  profile.version = std::move(version);
  profile.structured = structured;
  return profile;
}

// What one run showed its stages.
struct Seen {
  // Holds the calls in the order they came. The hook after the rules leaves no entry.
  std::vector<std::string> stages;
  std::filesystem::path folder;
  std::string punctuation_input;
  std::vector<VocabularyRule> terms;
  // Stays empty when the punctuation pass was not called, which is what the rows that end early
  // expect.
  std::optional<WrittenFormMode> written_form;
  std::string model_id;
  std::string system_prompt;
  std::optional<CleanupMode> pass_mode;
  std::vector<VocabularyRule> pass_rules;
  // Filled by the context and chunked passes, the two whose callbacks take flags.
  std::optional<CleanupPassFlags> flags;
  std::string pass_input;
  // Starts false, so a pass that was not reached cannot satisfy the check for a missing deadline.
  bool job_without_deadline = false;
  bool same_flags = false;
};

// The point in the run at which a double raises a flag: in the hook after the rules, or while the
// punctuation pass is still working. Flags set before the run are separate fields of Row.
enum class Raise { nothing, stop_after_rules, cancel_after_rules, stop_in_punctuation };

struct Script {
  // A view, so whatever is assigned here has to outlive the run; the rows use constants.
  std::string_view punctuation_tag = kPunctuationRulesTag;
  Raise raise = Raise::nothing;
  // When false, stages() returns before it sets the model passes, and they keep their default
  // value.
  bool passes_registered = true;
  std::optional<std::string> pass_failure;  // the message the pass ends with
};

// Stages that record what they were given: the punctuation pass appends " [punctuated]", each
// model pass writes its name into the text and its tag.
struct Doubles {
  Script script;
  Seen seen;
  // The flags are held by shared pointer so that the checks can ask whether a pass received this
  // very flag, and not a copy that happens to hold the same value.
  SharedFlag cancel = std::make_shared<std::atomic<bool>>(false);
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);

  // The common ending of the four model passes. Without a failure, "context" leaves the text
  // "context text" and the outcome "context_done". With a scripted failure the text stays as it
  // came in and the outcome is the tag of the message, so "Local cleanup stopped." gives
  // "cleanup_stopped".
  CleanupDocument finish_pass(const std::string& name, CleanupDocument document) {
    seen.stages.push_back(name);
    seen.pass_input = document.text;
    if (script.pass_failure) {
      document.outcome = cleanup_error_tag(*script.pass_failure);
    } else {
      document.text = name + " text";
      document.outcome = name + "_done";
    }
    return document;
  }
  void see_job(const LocalJobControl& job) {
    seen.job_without_deadline = !job.deadline.has_value();
    seen.same_flags = job.cancel == cancel && job.stop == stop;
  }

  // The callbacks capture this, so the Doubles object has to outlive the run and must not be moved
  // after this call. The tests keep it as a local next to the run.
  CleanupStages stages() {
    CleanupStages s;
    s.punctuation = [this](const std::filesystem::path& folder, std::string_view text,
                           std::span<const VocabularyRule> terms, const std::atomic<bool>& cancel_flag,
                           WrittenFormMode written_form) {
      seen.stages.push_back("punctuation");
      seen.folder = folder;
      seen.punctuation_input = std::string(text);
      seen.terms.assign(terms.begin(), terms.end());
      seen.written_form = written_form;
      // The pass takes a plain reference, so the address is compared. A copy of the flag would
      // hold the right value now but miss a cancel that arrives later.
      EXPECT_EQ(&cancel_flag, cancel.get());
      // The flag goes up, yet the pass still returns its result. The engine has to notice the stop
      // afterwards, before it turns to a model pass.
      if (script.raise == Raise::stop_in_punctuation) stop->store(true);
      // The time is a fixed 12.5, which a double holds exactly, so the loop can compare it for
      // equality.
      return PunctuationPassResult{std::string(text) + " [punctuated]", script.punctuation_tag, 12.5};
    };
    // Runs between the rules and the punctuation pass, which lets a row raise a flag at exactly
    // that point.
    s.after_safe_formatting = [this] {
      if (script.raise == Raise::stop_after_rules) stop->store(true);
      if (script.raise == Raise::cancel_after_rules) cancel->store(true);
    };
    if (!script.passes_registered) return s;
    s.passes.smart = [this](const std::filesystem::path& folder, CleanupDocument document, CleanupMode mode,
                            std::span<const VocabularyRule> rules, const SharedFlag& c, const SharedFlag& st) {
      seen.folder = folder;
      seen.pass_mode = mode;
      seen.pass_rules.assign(rules.begin(), rules.end());
      seen.same_flags = c == cancel && st == stop;
      // This callback takes the two flags directly and no job, so there is no deadline to look at.
      // The field is set by hand to let the loop use one check for the four passes.
      seen.job_without_deadline = true;
      return finish_pass("smart", std::move(document));
    };
    s.passes.targeted = [this](const std::filesystem::path& folder, std::string_view model_id, CleanupDocument document,
                               std::span<const VocabularyRule> rules, const LocalJobControl& job) {
      seen.folder = folder;
      seen.model_id = std::string(model_id);
      seen.pass_rules.assign(rules.begin(), rules.end());
      see_job(job);
      return finish_pass("targeted", std::move(document));
    };
    s.passes.context = [this](const std::filesystem::path& folder, std::string_view model_id,
                              std::string_view system_prompt, CleanupMode mode, CleanupDocument document,
                              std::span<const VocabularyRule> rules, CleanupPassFlags flags,
                              const LocalJobControl& job) {
      seen.folder = folder;
      seen.model_id = std::string(model_id);
      seen.system_prompt = std::string(system_prompt);
      seen.pass_mode = mode;
      seen.pass_rules.assign(rules.begin(), rules.end());
      seen.flags = flags;
      see_job(job);
      return finish_pass("context", std::move(document));
    };
    s.passes.chunked = [this](const std::filesystem::path& folder, std::string_view model_id, CleanupDocument document,
                              std::span<const VocabularyRule> rules, CleanupPassFlags flags,
                              const LocalJobControl& job) {
      seen.folder = folder;
      seen.model_id = std::string(model_id);
      seen.pass_rules.assign(rules.begin(), rules.end());
      seen.flags = flags;
      see_job(job);
      return finish_pass("chunked", std::move(document));
    };
    return s;
  }
};

// The rules turn "so the the cat sat" into "So the cat sat." with the targeted flag and into
// "So the the cat sat." without it; structured clean writes the spoken address.
constexpr std::string_view kRepeatedWordText = "so the the cat sat";
constexpr std::string_view kTargetedRulesText = "So the cat sat.";
constexpr std::string_view kPlainRulesText = "So the the cat sat.";
constexpr std::string_view kAddressText = "please email me at ann at example dot com";

// One case for the shared loop: the input first, then what the run must show. The defaults
// describe a run in mode clean with local rules and the repeated-word text, so a row names just
// what differs.
struct Row {
  std::string name;
  CleanupMode mode = CleanupMode::Clean;
  std::string model = "local-rules";
  CleanupProfile profile{};
  std::string text = std::string(kRepeatedWordText);
  bool cancel_before = false;
  bool stop_before = false;
  Script script{};
  // The written form level. In mode clean, 0 reaches the punctuation pass as off, 1 as rules and 2
  // as model; the two rows in mode format expect off even at level 2.
  std::uint8_t level = 2;
  // What the run must show.
  std::vector<std::string> stages;
  std::string outcome;
  std::string text_after;
  // The profile the document reports, which need not be the one passed in: both smart-model rows
  // pass "daily-v8" and still expect this default.
  std::string profile_used = "conservative-v1";
  std::optional<std::string> rules_text;  // what the punctuation pass was given
  // Present once a model pass is due, even when that pass then fails; absent when the run ends
  // earlier.
  std::optional<std::string> pre_model_text;
  // Serves as the expected punctuation_source too, and its presence decides whether a punctuation
  // time is expected.
  std::optional<std::string> publication_stage;
  std::uint64_t structured = 0;
  std::optional<WrittenFormMode> written_form;
  // Stays empty except for the context pass, the one callback that is given a prompt.
  std::string system_prompt;
};

// Builds the expected text with the same suffix the punctuation double appends, so the two must
// change together.
std::string punctuated(std::string_view text) { return std::string(text) + " [punctuated]"; }

// Designated initialisers have to follow the order of the fields in Row, and a field left out
// takes its default. An expected value that is missing from a row is therefore still checked,
// apart from rules_text.
std::vector<Row> engine_rows() {
  const std::string rules = std::string(kTargetedRulesText);
  const std::string plain = std::string(kPlainRulesText);
  const std::string rules_tag(kPunctuationRulesTag);
  const std::string model_tag(kPunctuationModelTag);
  std::vector<Row> rows;
  auto add = [&](Row row) { rows.push_back(std::move(row)); };

  // The filler and the doubled word both survive, and the punctuation pass is not called although
  // the level is 2.
  add({.name = "mode original runs the rules only",
       .mode = CleanupMode::Original,
       .text = "um so the the cat",
       .outcome = "original",
       .text_after = "um so the the cat"});
  // The written address ends the sentence without a full stop, while the same text without
  // structured clean ends in "com." in the rows below. The missing stop is thus part of what this
  // row checks.
  add({.name = "local rules in mode clean: structured clean, rules and punctuation",
       .text = std::string(kAddressText),
       .stages = {"punctuation"},
       .outcome = rules_tag,
       .text_after = punctuated("Please email me at ann@example.com"),
       .rules_text = "Please email me at ann@example.com",
       .publication_stage = rules_tag,
       .structured = 1,
       .written_form = WrittenFormMode::model});
  // The default profile is reported as conservative-v1 and brings the targeted rules with it, so
  // one of the two "the" is dropped.
  add({.name = "the targeted rules run for the conservative profile",
       .stages = {"punctuation"},
       .outcome = rules_tag,
       .text_after = punctuated(rules),
       .rules_text = rules,
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::model});
  // The model "off" rules out a model pass but not the punctuation pass. The tag comes from the
  // result of that pass, so it differs from the other rows although the text is the same.
  add({.name = "the punctuation model's source becomes the tag",
       .model = "off",
       .script = {.punctuation_tag = kPunctuationModelTag},
       .level = 0,
       .stages = {"punctuation"},
       .outcome = model_tag,
       .text_after = punctuated(rules),
       .rules_text = rules,
       .publication_stage = model_tag,
       .written_form = WrittenFormMode::off});
  // Both words are fillers, so the rules leave nothing. The punctuation pass is not called for a
  // blank text, and the document has no publication stage or time.
  add({.name = "a text blank after the rules ends with the rules",
       .text = "um uh",
       .outcome = "safe_formatting",
       .text_after = ""});
  // The flag is up before structured clean begins, so the address stays in spoken form, the
  // structured count is 0 and even the first letter keeps its case.
  add({.name = "a cancelled structured clean keeps the caller's text",
       .text = std::string(kAddressText),
       .cancel_before = true,
       .outcome = "cancelled",
       .text_after = std::string(kAddressText)});
  // Mode format leaves out structured clean, so the rules are the first to meet the flag. The
  // outcome is the same as above and the text is again the caller's.
  add({.name = "a cancel before a run without structured clean fails the rules",
       .mode = CleanupMode::Format,
       .cancel_before = true,
       .outcome = "cancelled",
       .text_after = std::string(kRepeatedWordText)});
  // The stop flag ends the run as a cancel does, but under its own outcome, and the text comes
  // back without the capital or the full stop.
  add({.name = "a stop before the run fails the rules",
       .stop_before = true,
       .outcome = "cleanup_stopped",
       .text_after = std::string(kRepeatedWordText)});
  // Once the rules are done their text is kept. A stop and a cancel share one outcome here, unlike
  // a flag raised before the run, which is named in the outcome.
  add({.name = "a stop after the rules ends before the punctuation pass",
       .script = {.raise = Raise::stop_after_rules},
       .outcome = "safe_formatting_model_off",
       .text_after = rules});
  add({.name = "a cancel after the rules ends before the punctuation pass",
       .script = {.raise = Raise::cancel_after_rules},
       .outcome = "safe_formatting_model_off",
       .text_after = rules});
  // A cleaning model is chosen so that a context pass would be due. That it is missing from the
  // stages shows the stop is checked between the two passes. The punctuated text is kept, and
  // pre_model_text stays absent because no model pass was begun.
  add({.name = "a stop during the punctuation pass keeps the punctuated text",
       .model = std::string(kModelId),
       .script = {.raise = Raise::stop_in_punctuation},
       .stages = {"punctuation"},
       .outcome = "cleanup_stopped",
       .text_after = punctuated(rules),
       .rules_text = rules,
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::model});
  // Without structured clean the address is ordinary words, so the rules close the sentence with a
  // full stop. Mode format also turns the written form off, despite level 2.
  add({.name = "DuzuvuVira in mode format: the conservative profile, no structured clean, no model pass",
       .mode = CleanupMode::Format,
       .model = kSmartModel,
       .profile = profile_of("daily-v8", false),
       .text = std::string(kAddressText),
       .stages = {"punctuation"},
       .outcome = rules_tag,
       .text_after = punctuated("Please email me at ann at example dot com."),
       .rules_text = "Please email me at ann at example dot com.",
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::off});
  // The profile asks for no structured clean and is overruled: the count is 1 and the address is
  // written out. The text and profile match the row before, so the mode alone makes the
  // difference.
  add({.name = "DuzuvuVira in mode clean: structured clean despite the profile, then the smart pass",
       .model = kSmartModel,
       .profile = profile_of("daily-v8", false),
       .text = std::string(kAddressText),
       .stages = {"punctuation", "smart"},
       .outcome = "smart_done",
       .text_after = "smart text",
       .rules_text = "Please email me at ann@example.com",
       .pre_model_text = punctuated("Please email me at ann@example.com"),
       .publication_stage = rules_tag,
       .structured = 1,
       .written_form = WrittenFormMode::model});
  // The counterpart of the local-rules row with the address: the same text, mode and model, with
  // just the profile's structured switch turned off.
  add({.name = "structured clean is left out when the profile says so",
       .profile = profile_of("conservative-v1", false),
       .text = std::string(kAddressText),
       .stages = {"punctuation"},
       .outcome = rules_tag,
       .text_after = punctuated("Please email me at ann at example dot com."),
       .rules_text = "Please email me at ann at example dot com.",
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::model});
  // The pass replaces the outcome, while publication_stage keeps the tag of the punctuation pass
  // that came before it.
  add({.name = "the conservative profile takes the context pass with the clean prompt",
       .model = std::string(kModelId),
       .stages = {"punctuation", "context"},
       .outcome = "context_done",
       .text_after = "context text",
       .rules_text = rules,
       .pre_model_text = punctuated(rules),
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::model,
       .system_prompt = std::string(kCleanSystemPrompt)});
  // The doubled "the" reaches the punctuation pass, which shows that the targeted rules were off
  // for this profile.
  add({.name = "daily-v8: rules without the targeted flag, then the context pass",
       .model = std::string(kModelId),
       .profile = profile_of("daily-v8"),
       .stages = {"punctuation", "context"},
       .outcome = "context_done",
       .text_after = "context text",
       .profile_used = "daily-v8",
       .rules_text = plain,
       .pre_model_text = punctuated(plain),
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::model,
       .system_prompt = std::string(kCleanSystemPrompt)});
  // In this mode the profile brings neither the targeted rules nor the targeted pass, so "the the"
  // stays in the text.
  add({.name = "targeted-v1 in mode format takes the context pass with the format prompt",
       .mode = CleanupMode::Format,
       .model = std::string(kModelId),
       .profile = profile_of("targeted-v1"),
       .stages = {"punctuation", "context"},
       .outcome = "context_done",
       .text_after = "context text",
       .profile_used = "targeted-v1",
       .rules_text = plain,
       .pre_model_text = punctuated(plain),
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::off,
       .system_prompt = std::string(kFormatSystemPrompt)});
  // The same profile as the row before, now in mode clean: the doubled word is dropped and the
  // targeted pass takes over. It is given no prompt, so none is expected.
  add({.name = "targeted-v1 in mode clean takes the targeted pass",
       .model = std::string(kModelId),
       .profile = profile_of("targeted-v1"),
       .stages = {"punctuation", "targeted"},
       .outcome = "targeted_done",
       .text_after = "targeted text",
       .profile_used = "targeted-v1",
       .rules_text = rules,
       .pre_model_text = punctuated(rules),
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::model});
  // The chunked callback gets neither a prompt nor a mode, so this row relies on the model name
  // and the flags to show what was handed over.
  add({.name = "another profile takes the chunked copyedit pass",
       .model = std::string(kModelId),
       .profile = profile_of("copyedit-v3"),
       .stages = {"punctuation", "chunked"},
       .outcome = "chunked_done",
       .text_after = "chunked text",
       .profile_used = "copyedit-v3",
       .rules_text = plain,
       .pre_model_text = punctuated(plain),
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::model});
  add({.name = "written form level 1 reaches the pass as rules",
       .level = 1,
       .stages = {"punctuation"},
       .outcome = rules_tag,
       .text_after = punctuated(rules),
       .rules_text = rules,
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::rules});
  // The stages list just the punctuation pass, since no double is there to be called. The run
  // still ends with the punctuated text, and pre_model_text is set because it is recorded before
  // the pass is tried.
  add({.name = "the targeted pass, not landed yet, ends as a failed pass",
       .model = std::string(kModelId),
       .profile = profile_of("targeted-v1"),
       .script = {.passes_registered = false},
       .stages = {"punctuation"},
       .outcome = "safe_formatting_model_error",
       .text_after = punctuated(rules),
       .profile_used = "targeted-v1",
       .rules_text = rules,
       .pre_model_text = punctuated(rules),
       .publication_stage = rules_tag,
       .written_form = WrittenFormMode::model});
  // A stop and a cancel have outcomes of their own; a missed deadline and a failed lock share the
  // general one.
  const std::pair<std::string, std::string> failures[] = {
      {"Local cleanup stopped.", "cleanup_stopped"},
      {"Local generation cancelled.", "cancelled"},
      {"Local cleanup reached its deadline.", "safe_formatting_model_error"},
      {"Cleanup worker lock failed.", "safe_formatting_model_error"},
  };
  for (const auto& [message, tag] : failures) {
    // In each case the pass is reached and fails, so the text must be the one from before the pass
    // and not a half-finished one.
    add({.name = "a pass failing with " + message,
         .model = std::string(kModelId),
         .script = {.pass_failure = message},
         .stages = {"punctuation", "context"},
         .outcome = tag,
         .text_after = punctuated(rules),
         .rules_text = rules,
         .pre_model_text = punctuated(rules),
         .publication_stage = rules_tag,
         .written_form = WrittenFormMode::model,
         .system_prompt = std::string(kCleanSystemPrompt)});
  }
  return rows;
}

TEST(CleanupEngine, RunsTheStagesItsModeModelAndProfileCallFor) {
  const std::vector<VocabularyRule> rules = {{"kubernetes", "Kubernetes", true}};
  for (const Row& row : engine_rows()) {
    SCOPED_TRACE(row.name);
    // Built afresh for each row, because a raised flag or a leftover record would carry over into
    // the next case.
    Doubles doubles{.script = row.script};
    doubles.cancel->store(row.cancel_before);
    doubles.stop->store(row.stop_before);
    CleanupDocument document = clean_transcript_with(doubles.stages(), kFolder, row.text, row.mode, rules, {},
                                                     row.model, row.profile, doubles.cancel, doubles.stop, row.level);
    const Seen& seen = doubles.seen;
    // Compares the whole list, so an extra stage or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(seen.stages, row.stages);
    EXPECT_EQ(document.outcome, row.outcome);
    EXPECT_EQ(document.text, row.text_after);
    EXPECT_EQ(document.profile, row.profile_used);
    EXPECT_EQ(document.pre_model_text, row.pre_model_text);
    EXPECT_EQ(document.publication_stage, row.publication_stage);
    EXPECT_EQ(document.punctuation_source, row.publication_stage);
    EXPECT_EQ(document.punctuation_ms, row.publication_stage ? std::optional<double>(12.5) : std::nullopt);
    EXPECT_EQ(document.structured_edit_count, row.structured);
    EXPECT_EQ(seen.written_form, row.written_form);
    // Rows without this value are those where the punctuation pass is not called, which the list
    // of stages has already shown.
    if (row.rules_text) {
      EXPECT_EQ(seen.punctuation_input, *row.rules_text);
    }
    EXPECT_EQ(seen.system_prompt, row.system_prompt);
    // Two stages mean that a model pass followed the punctuation pass. Such a row has to set
    // pre_model_text, because it is dereferenced below without a check.
    if (row.stages.size() == 2) {
      EXPECT_EQ(seen.folder, kFolder);
      EXPECT_EQ(seen.pass_input, *row.pre_model_text);
      EXPECT_EQ(seen.pass_rules, rules);
      EXPECT_TRUE(seen.job_without_deadline);
      EXPECT_TRUE(seen.same_flags);
      // The smart callback is not given a model name, so there is nothing recorded to compare.
      if (row.stages[1] != "smart") {
        EXPECT_EQ(seen.model_id, row.model);
      }
      // The targeted and chunked callbacks take no mode.
      if (row.stages[1] == "smart" || row.stages[1] == "context") {
        EXPECT_EQ(seen.pass_mode, row.mode);
      }
      if (row.stages[1] == "context" || row.stages[1] == "chunked") {
        // The values are positional: input punctuation, terminal punctuation, then forced
        // rejection.
        EXPECT_EQ(seen.flags,
                  (CleanupPassFlags{row.profile.preserve_input_punctuation, row.profile.preserve_terminal_punctuation,
                                    row.profile.force_rejection}));
      }
    }
    // A run cancelled before its first recorded stage returns the caller's text, and edits against
    // it would describe changes that are not there. The row whose pass fails as cancelled is left
    // out, as its text has been through the rules.
    if (row.outcome == "cancelled" && row.stages.empty()) {
      EXPECT_TRUE(document.edits.empty());
    }
  }
}

TEST(CleanupEngine, PassesTheCallersProfileFlagsToTheModelPass) {
  // This version leads to the chunked pass, one of the two that receive the flags.
  CleanupProfile profile = profile_of("copyedit-v3");
  profile.preserve_input_punctuation = false;
  profile.force_rejection = true;
  Doubles doubles;
  clean_transcript_with(doubles.stages(), kFolder, kRepeatedWordText, CleanupMode::Clean, {}, {}, kModelId, profile,
                        doubles.cancel, doubles.stop, 0);
  // The first and third values were set above; the middle true is the default of the profile. As
  // the first two differ, swapping them would be noticed.
  EXPECT_EQ(doubles.seen.flags, (CleanupPassFlags{false, true, true}));
}

TEST(CleanupEngine, KeepsTheRulesEditsAndTheStructuredCount) {
  Doubles doubles;
  const std::vector<ScopedVocabularyTerm> terms = {{"Qwen", {"kwen"}, "AI model discussion", "qwen", {}}};
  CleanupDocument document = clean_transcript_with(
      doubles.stages(), kFolder, "we tried the kwen model. email me at ann at example dot com", CleanupMode::Clean, {},
      terms, "local-rules", CleanupProfile{}, doubles.cancel, doubles.stop, 0);
  // One for the term, "kwen" to "Qwen", and one for the address. Neither appears among the edits
  // below: structured changes are counted, not listed.
  EXPECT_EQ(document.structured_edit_count, 2u);
  // The written address is a protected word: it takes no terminal period.
  EXPECT_EQ(doubles.seen.punctuation_input, "We tried the Qwen model. Email me at ann@example.com");
  std::vector<std::string> origins;
  for (const CleanupEdit& edit : document.edits) origins.push_back(edit.origin);
  // The two edits are the capitals of "We" and "Email".
  EXPECT_EQ(origins, (std::vector<std::string>{"sentence_capitalization", "sentence_capitalization"}));
}

TEST(CleanupEngine, PunctuationTermsAreTheRulesThenTheHeardFormsOfIncludedScopedTerms) {
  const std::vector<VocabularyRule> rules = {{"kubernetes", "Kubernetes", true}, {"grock", "grok", false}};
  // The last member holds two switches, and either one alone keeps a term out: Zeta sets the
  // first, Eta the second, and both are missing below. Iota has a different context and is still
  // included.
  std::vector<ScopedVocabularyTerm> terms = {
      {"Qwen", {"kwen", "quen"}, "AI model discussion", "qwen", {}},
      {"Zeta", {"zeta"}, "AI model discussion", "zeta", {true, false}},
      {"Eta", {"eta"}, "AI model discussion", "eta", {false, true}},
      {"Iota", {"yota"}, "Meetings", "iota", {}},
  };
  // The caller's rules come first and unchanged, including the false of "grock". A heard form then
  // maps to itself and not to the name of its term, so "kwen" is listed as "kwen" and not as
  // "Qwen".
  const std::vector<VocabularyRule> expected = {{"kubernetes", "Kubernetes", true},
                                                {"grock", "grok", false},
                                                {"kwen", "kwen", true},
                                                {"quen", "quen", true},
                                                {"yota", "yota", true}};
  EXPECT_EQ(punctuation_terms_for(rules, terms), expected);
  // The list was checked directly above; this run shows that the engine hands the same list to the
  // punctuation pass.
  Doubles doubles;
  clean_transcript_with(doubles.stages(), kFolder, kRepeatedWordText, CleanupMode::Clean, rules, terms, "local-rules",
                        CleanupProfile{}, doubles.cancel, doubles.stop, 0);
  EXPECT_EQ(doubles.seen.terms, expected);
}

TEST(CleanupEngine, NeedsAModelPassOnlyForAModelThatCleans) {
  struct Case {
    std::string model;
    CleanupMode mode;
    bool needed;
  };
  // Names are compared exactly: "Local-rules" with a capital and the empty name both count as
  // models that clean. The smart model needs its pass in mode clean alone, and mode original needs
  // none whatever the model.
  const Case cases[] = {
      {"lfm2.5-1.2b", CleanupMode::Clean, true},
      {"lfm2.5-1.2b", CleanupMode::Format, true},
      {"lfm2.5-1.2b", CleanupMode::Original, false},
      {"openai/gpt-5", CleanupMode::Format, true},
      {"off", CleanupMode::Clean, false},
      {"local-rules", CleanupMode::Clean, false},
      {"local-rules", CleanupMode::Format, false},
      {kSmartModel, CleanupMode::Clean, true},
      {kSmartModel, CleanupMode::Format, false},
      {kSmartModel, CleanupMode::Original, false},
      {"Local-rules", CleanupMode::Clean, true},
      {"", CleanupMode::Clean, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanup_needs_model_pass(c.model, c.mode), c.needed) << c.model << " " << static_cast<int>(c.mode);
  }
}

TEST(CleanupEngine, ErrorTagsCompareTheWholeMessage) {
  // The near misses matter most here: a missing full stop, a trailing space or a lower-case first
  // letter sends the message to the general tag, as does another message that ends in "cancelled."
  const std::pair<std::string, std::string> cases[] = {
      {"Local cleanup stopped.", "cleanup_stopped"},
      {"Local generation cancelled.", "cancelled"},
      {"Local cleanup reached its deadline.", "safe_formatting_model_error"},
      {"Scan cancelled.", "safe_formatting_model_error"},
      {"Local cleanup stopped", "safe_formatting_model_error"},
      {"Local cleanup stopped. ", "safe_formatting_model_error"},
      {"local generation cancelled.", "safe_formatting_model_error"},
      {"", "safe_formatting_model_error"},
  };
  // The quotes in the failure message make a trailing space or an empty text visible.
  for (const auto& [message, tag] : cases) EXPECT_EQ(cleanup_error_tag(message), tag) << '"' << message << '"';
}

// The real punctuation pass with no package installed: the rules punctuate.
TEST(CleanupEngine, RunsTheRealPunctuationPassByRulesWithoutAPackage) {
  TempDir temp;
  const std::filesystem::path models = temp / "models";
  const std::filesystem::path diagnostics = temp / "diagnostics";
  std::filesystem::create_directories(models);
  std::filesystem::create_directories(diagnostics);
  ScopedEnv no_override{std::string(kPunctuationOverrideVariable), nullptr};
  std::optional<std::filesystem::path> saved_log;
  {
    // The inner block releases the lock before the run, and before the end of the test takes it
    // again to restore the old value.
    auto log = lock_recognition_diagnostics();
    ASSERT_TRUE(log.has_value());
    // Sends the diagnostics to the temporary folder and keeps the former value for the restore.
    saved_log = std::exchange(**log, diagnostics);
  }

  const std::string text = "um so we met on monday and then we talked about the plan";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  CleanupDocument document =
      clean_transcript(models, text, CleanupMode::Clean, {}, {}, "local-rules", CleanupProfile{}, cancel, stop, 2);
  // The expected result is worked out by hand with the choices the engine makes for this input:
  // targeted rules for the conservative profile, and the model written form for level 2. The test
  // then needs no fixed text and follows changes in the rules.
  auto rules = apply_local_cleanup_rules(text, kRulesModeClean, {}, {}, TargetedRules::on);
  ASSERT_TRUE(rules.has_value());
  std::atomic<bool> never{false};
  PunctuationPassResult direct = run_punctuation_pass(models, rules->text, {}, never, WrittenFormMode::model);

  EXPECT_EQ(document.outcome, "punctuation_rules");
  EXPECT_EQ(document.punctuation_source, "punctuation_rules");
  EXPECT_EQ(document.publication_stage, "punctuation_rules");
  EXPECT_EQ(document.text, direct.text);
  // Without this check, a run in which neither side changed anything would pass too.
  EXPECT_NE(document.text, text);
  ASSERT_TRUE(document.punctuation_ms.has_value());
  // A measured time, so only its lower bound can be checked.
  EXPECT_GE(*document.punctuation_ms, 0.0);
  EXPECT_EQ(document.edits, rules->edits);
  EXPECT_FALSE(document.pre_model_text.has_value());

  // The temporary folder goes away with this test, so the setting must not keep pointing there for
  // the tests that follow.
  auto restore = lock_recognition_diagnostics();
  if (restore) **restore = saved_log;
}

// The engine's own stages with an installed local model, served by the stand-in: structured
// clean, rules and punctuation run, then the context pass, whose accepted edit lands.
TEST(CleanupEngine, CleansInModeCleanThroughTheContextPassOfAnInstalledModel) {
  testing::FakeTextServerInstall install;
  install.install_runtime();
  install.install_model(testing::kQwen);
  install.activate();
  set_cleanup_cpu_override(true);  // the settings ask for the CPU
  TempDir diagnostics;
  ScopedEnv no_override{std::string(kPunctuationOverrideVariable), nullptr};
  std::optional<std::filesystem::path> saved_log;
  {
    auto log = lock_recognition_diagnostics();
    ASSERT_TRUE(log.has_value());
    saved_log = std::exchange(**log, diagnostics.path());
  }
  const std::filesystem::path models = install.models.path();
  const std::string text = "um so we met on monday and then we talked about the plan";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);

  // What the stages before the model pass make of the text.
  const CleanupDocument ruled =
      clean_transcript(models, text, CleanupMode::Clean, {}, {}, "local-rules", CleanupProfile{}, cancel, stop, 2);
  const std::string punctuated_text = ruled.text;
  // The next step replaces the last byte, which is a clean one-character change just when the text
  // ends in a plain full stop.
  ASSERT_TRUE(punctuated_text.ends_with(".")) << punctuated_text;
  std::string answer = punctuated_text;
  answer.back() = '!';
  // The reply is stored under the text it answers, so the server gives this answer when it is sent
  // the punctuated text.
  install.write_script(install.runtime_dir(), {{"chat", {{"replies", {{punctuated_text, answer}}}}}});

  CleanupDocument document = clean_transcript(models, text, CleanupMode::Clean, {}, {}, std::string(testing::kQwen),
                                              CleanupProfile{}, cancel, stop, 2);
  EXPECT_EQ(document.outcome, "local_model_validated");
  EXPECT_EQ(document.text, answer);
  EXPECT_EQ(document.pre_model_text, punctuated_text);
  // Follows from the CPU override set at the start.
  EXPECT_EQ(document.accelerator, "cpu");
  // The edit covers the last byte: for a text of n bytes it runs from n - 1 to n and turns "."
  // into "!". Its revision is that of the punctuated text, the one the model saw, and not that of
  // the caller's text.
  const CleanupEdit expected =
      new_cleanup_edit(punctuated_text, punctuated_text.size() - 1, punctuated_text.size(), "!",
                       "daily_clean_punctuation", compute_source_revision(punctuated_text).value());
  // This field lists the model's edit alone, while document.edits has the edits of the rules first
  // and the model's after them.
  EXPECT_EQ(document.model_edits_json, write_cleanup_edits_json(std::vector<CleanupEdit>{expected}));
  ASSERT_EQ(document.edits.size(), ruled.edits.size() + 1);
  EXPECT_EQ(document.edits.back(), expected);

  std::vector<std::string> systems;
  for (const json::Value& request : install.requests(install.runtime_dir())) {
    if (request["target"] != "/v1/chat/completions") continue;
    // The body was recorded as a string inside the request's JSON, so it needs a parse of its own.
    const json::Value body = json::Value::parse(request["body"].get<std::string>());
    systems.push_back(body["messages"][0]["content"].get<std::string>());
    // The first message carries the system prompt and the second the text, with nothing added
    // around it.
    EXPECT_EQ(body["messages"][1]["content"], punctuated_text);
  }
  // One entry means that one chat request was made: the run with local rules sent none, and the
  // model was not asked twice.
  EXPECT_EQ(systems, std::vector<std::string>{std::string(kCleanSystemPrompt)});

  auto restore = lock_recognition_diagnostics();
  if (restore) **restore = saved_log;
}

}  // namespace
}  // namespace murmlet::cleanup
