/*
 * Carries one document through the cleanup stages: clean_transcript_with settles structured clean
 * and the rules, punctuate_and_pass adds the punctuation, and run_model_pass hands the result to a
 * model. EngineRun keeps the caller's arguments together for the length of that call, with the job
 * that joins the cancel and stop flags. The flags are looked at between stages; an interruption
 * seen there keeps the text reached so far and shows in the outcome tag. The stages arrive as a
 * table of functions, so the same control flow can run with substitutes.
 */
#include "cleanup/cleanup_engine.h"

#include <utility>

#include "base/text_utf8.h"
#include "cleanup/context_pass.h"
#include "cleanup/copyedit_pass.h"
#include "cleanup/targeted_pass.h"
#include "cleanup_smart/smart_cleanup.h"
#include "structured_clean/structured_clean.h"

namespace murmlet::cleanup {

namespace {

// cleanup_error_tag compares whole messages with these two, so they must stay byte for byte what
// an interrupted stage reports. Without its full stop the first would no longer match, and a
// cancel would be tagged safe_formatting_model_error.
constexpr std::string_view kCancelledMessage = "Local generation cancelled.";
constexpr std::string_view kStoppedMessage = "Local cleanup stopped.";

// A null flag counts as not raised, so a caller without a stop flag can pass an empty pointer.
bool raised(const SharedFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// The profile the DuzuvuVira model always runs its deterministic stages with.
CleanupProfile effective_profile(std::string_view model_id, const CleanupProfile& profile) {
  // The default profile then decides structured clean, the targeted rules and the recorded
  // version. The smart pass takes no profile flags either, so with this model the caller's profile
  // changes nothing.
  if (model_id == kSmartCleanupModelId) return CleanupProfile{};
  return profile;
}

// The daily V8 version gets off, although is_daily_profile groups it with the conservative one.
TargetedRules targeted_rules_for(std::string_view version) {
  return version == kConservativeProfileVersion || version == kTargetedProfileVersion ? TargetedRules::on
                                                                                      : TargetedRules::off;
}

// The caller's level byte goes to the punctuation pass as it is, in mode clean only.
WrittenFormMode written_form_for(CleanupMode mode, std::uint8_t level) {
  return mode == CleanupMode::Clean ? static_cast<WrittenFormMode>(level) : WrittenFormMode::off;
}

// Most members are references or views into the arguments and locals of clean_transcript_with, so
// a run must not outlive that call. The job is a copy, made after its flags are set.
struct EngineRun {
  const CleanupStages& stages;
  const std::filesystem::path& folder;
  CleanupMode mode;
  std::span<const VocabularyRule> rules;
  std::span<const ScopedVocabularyTerm> scoped_terms;
  std::string_view model_id;
  const CleanupProfile& caller_profile;
  const SharedFlag& cancel;
  const SharedFlag& stop;
  std::uint8_t written_form_level;
  LocalJobControl job;
};

// Step 8: exactly one model pass, chosen by the model and the caller's profile.
CleanupDocument run_model_pass(const EngineRun& run, CleanupDocument document) {
  // Taken before the document is moved into a pass, so the punctuated text is still on record
  // whatever the pass does to `text`.
  document.pre_model_text = document.text;
  const ModelPassTable& passes = run.stages.passes;
  const std::string_view version = run.caller_profile.version;
  // Three bools filled by position: swapping them compiles without complaint and changes what the
  // passes preserve.
  const CleanupPassFlags flags{run.caller_profile.preserve_input_punctuation,
                               run.caller_profile.preserve_terminal_punctuation, run.caller_profile.force_rejection};
  // A pass that has not landed fails as a pass does, keeping the punctuated text.
  auto missing = [&] {
    document.outcome = std::string(kModelErrorOutcome);
    return std::move(document);
  };
  // Tested before any version, because this model takes its own pass whatever profile the caller
  // sent.
  if (run.model_id == kSmartCleanupModelId) {
    if (!passes.smart) return missing();
    return passes.smart(run.folder, std::move(document), run.mode, run.rules, run.cancel, run.stop);
  }
  // Only mode clean takes the targeted pass. The same version in mode format falls to the next
  // branch and runs the context pass with the format prompt.
  if (version == kTargetedProfileVersion && run.mode == CleanupMode::Clean) {
    if (!passes.targeted) return missing();
    return passes.targeted(run.folder, run.model_id, std::move(document), run.rules, run.job);
  }
  if (is_daily_profile(version) || version == kTargetedProfileVersion) {
    if (!passes.context) return missing();
    return passes.context(run.folder, run.model_id, cleanup_system_prompt(version, run.mode), run.mode,
                          std::move(document), run.rules, flags, run.job);
  }
  // Reached by every version not named above. This pass is given neither the mode nor a prompt.
  if (!passes.chunked) return missing();
  return passes.chunked(run.folder, run.model_id, std::move(document), run.rules, flags, run.job);
}

// Steps 6 to 8: the punctuation pass, the job check and the model pass.
CleanupDocument punctuate_and_pass(const EngineRun& run, CleanupDocument document) {
  // The document goes back with the tag the earlier stage gave it, so a stop raised just after the
  // rules can still end as safe_formatting_model_off.
  if (is_unicode_blank(document.text) || raised(run.cancel) || raised(run.stop)) return document;
  const std::vector<VocabularyRule> terms = punctuation_terms_for(run.rules, run.scoped_terms);
  // The punctuation pass takes a plain reference, so a null flag needs something to point at.
  // clean_transcript_with always supplies a cancel flag, which leaves this as a fallback.
  static const std::atomic<bool> kNeverCancelled{false};
  const std::atomic<bool>& cancel = run.cancel ? *run.cancel : kNeverCancelled;
  PunctuationPassResult punctuated = run.stages.punctuation(run.folder, document.text, terms, cancel,
                                                            written_form_for(run.mode, run.written_form_level));
  document.text = std::move(punctuated.text);
  document.publication_stage = std::string(punctuated.tag);
  document.punctuation_source = std::string(punctuated.tag);
  document.punctuation_ms = punctuated.elapsed_ms;

  // The punctuation pass was given the cancel flag but not the stop flag, so a stop raised
  // meanwhile is noticed here. The punctuated text is kept and only the outcome names the
  // interruption.
  if (auto interrupted = check_local_job_interrupt(run.job); !interrupted) {
    document.outcome = cleanup_error_tag(interrupted.error().message);
    return document;
  }
  if (!cleanup_needs_model_pass(run.model_id, run.mode)) {
    document.outcome = std::string(punctuated.tag);
    return document;
  }
  return run_model_pass(run, std::move(document));
}

}  // namespace

// Fills all four model passes and leaves after_safe_formatting empty, so normal runs call no hook
// between the rules and the punctuation.
CleanupStages engine_cleanup_stages() {
  CleanupStages stages;
  stages.punctuation = [](const std::filesystem::path& folder, std::string_view text,
                          std::span<const VocabularyRule> terms, const std::atomic<bool>& cancel,
                          WrittenFormMode written_form) {
    return run_punctuation_pass(folder, text, terms, cancel, written_form);
  };
  stages.passes.smart = [](const std::filesystem::path& folder, CleanupDocument document, CleanupMode mode,
                           std::span<const VocabularyRule> rules, const SharedFlag& cancel, const SharedFlag& stop) {
    return run_smart_cleanup(folder, std::move(document), mode, rules, cancel, stop);
  };
  stages.passes.context = run_context_cleanup_pass;
  stages.passes.chunked = run_chunked_copyedit_pass;
  stages.passes.targeted = run_targeted_cleanup_pass;
  return stages;
}

CleanupDocument clean_transcript(const std::filesystem::path& rewrite_model_folder, std::string_view text,
                                 CleanupMode mode, std::span<const VocabularyRule> vocabulary_rules,
                                 std::span<const ScopedVocabularyTerm> scoped_terms, std::string_view model_id,
                                 const CleanupProfile& profile, const SharedFlag& cancel, const SharedFlag& stop,
                                 std::uint8_t written_form_level) {
  // Built once, on the first call, and then shared read-only by all later runs.
  static const CleanupStages stages = engine_cleanup_stages();
  return clean_transcript_with(stages, rewrite_model_folder, text, mode, vocabulary_rules, scoped_terms, model_id,
                               profile, cancel, stop, written_form_level);
}

CleanupDocument clean_transcript_with(const CleanupStages& stages, const std::filesystem::path& rewrite_model_folder,
                                      std::string_view text, CleanupMode mode,
                                      std::span<const VocabularyRule> vocabulary_rules,
                                      std::span<const ScopedVocabularyTerm> scoped_terms, std::string_view model_id,
                                      const CleanupProfile& profile, const SharedFlag& cancel, const SharedFlag& stop,
                                      std::uint8_t written_form_level) {
  LocalJobControl job;
  // Later steps dereference the cancel flag, so a missing one is replaced by a flag nobody raises.
  // The stop flag may stay null.
  job.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
  job.stop = stop;
  const EngineRun run{stages,  rewrite_model_folder, mode, vocabulary_rules,   scoped_terms, model_id,
                      profile, job.cancel,           stop, written_form_level, job};
  const CleanupProfile effective = effective_profile(model_id, profile);

  std::string working(text);
  std::uint64_t structured_count = 0;
  if (mode == CleanupMode::Clean && effective.structured) {
    // Only the cancel flag reaches this stage; a stop raised during it is left to the job check
    // used with the rules.
    StructuredCleanResult structured = run_structured_clean(text, scoped_terms, CancelSource(*job.cancel));
    if (structured.cancelled) {
      // Starts again from the source text and skips the rules. While the cancel flag is still up,
      // punctuate_and_pass returns this document unchanged.
      CleanupDocument document = new_cleanup_document(text, kCancelledOutcome);
      document.profile = effective.version;
      return punctuate_and_pass(run, std::move(document));
    }
    // On an error the rules simply work on the source text and the count stays 0. On success two
    // address edits and three vocabulary edits give a count of 5.
    if (!structured.error) {
      working = std::move(structured.text);
      structured_count = structured.address_edits.size() + structured.vocabulary_edits.size();
    }
  }

  const InterruptCheck job_check = [&job] { return check_local_job_interrupt(job); };
  CleanupDocument document;
  auto ruled = apply_local_cleanup_rules(working, rules_mode_of(mode), vocabulary_rules, job_check,
                                         targeted_rules_for(effective.version));
  if (!ruled) {
    // A failure other than an interruption does not end the run: punctuation still works on this
    // text, and its tag or the model pass's replaces this one.
    document = new_cleanup_document(working, cleanup_error_tag(ruled.error().message));
  } else {
    document = std::move(*ruled);
    if (auto interrupted = check_local_job_interrupt(job); !interrupted) {
      document.outcome = cleanup_error_tag(interrupted.error().message);
    } else if (mode != CleanupMode::Original && !is_unicode_blank(document.text)) {
      // A provisional tag: it lasts only if the run ends before punctuation finishes. Blank text
      // keeps the outcome the rules gave it.
      document.outcome = std::string(kModelOffOutcome);
    }
  }
  // Set only now because both branches above replace the whole document, which would discard
  // earlier values.
  document.profile = effective.version;
  document.structured_edit_count = structured_count;
  if (mode == CleanupMode::Original) return document;
  if (stages.after_safe_formatting) stages.after_safe_formatting();
  return punctuate_and_pass(run, std::move(document));
}

bool cleanup_needs_model_pass(std::string_view model_id, CleanupMode mode) {
  if (mode == CleanupMode::Original) return false;
  if (model_id == kModelOffId || model_id == kLocalRulesModelId) return false;
  // In mode format this model therefore ends with the punctuation pass, and the outcome is that
  // pass's tag.
  if (model_id == kSmartCleanupModelId) return mode == CleanupMode::Clean;
  return true;
}

std::string cleanup_error_tag(std::string_view message) {
  if (message == kStoppedMessage) return std::string(kCleanupStoppedOutcome);
  if (message == kCancelledMessage) return std::string(kCancelledOutcome);
  return std::string(kModelErrorOutcome);
}

std::uint8_t rules_mode_of(CleanupMode mode) {
  switch (mode) {
    case CleanupMode::Clean: return kRulesModeClean;
    case CleanupMode::Original: return kRulesModeOriginal;
    case CleanupMode::Format: return kRulesModeFormat;
  }
  // Reached only by a value the switch does not name; it is treated as format.
  return kRulesModeFormat;
}

std::vector<VocabularyRule> punctuation_terms_for(std::span<const VocabularyRule> vocabulary_rules,
                                                  std::span<const ScopedVocabularyTerm> scoped_terms) {
  std::vector<VocabularyRule> terms(vocabulary_rules.begin(), vocabulary_rules.end());
  for (const ScopedVocabularyTerm& term : scoped_terms) {
    if (term.exclusion_marks[0] || term.exclusion_marks[1]) continue;
    // A term heard as "alpha" and "beta" adds two rules, alpha to alpha and beta to beta.
    // Duplicates of earlier rules are not removed.
    for (const std::string& heard : term.heard) terms.push_back({heard, heard, true});
  }
  return terms;
}

}  // namespace murmlet::cleanup
