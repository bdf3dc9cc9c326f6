/*
 * Turns a finished recognition into the dictation's published text and its result record.
 * hand_off_to_cleanup settles model and mode, frees the speech model if needed, obtains the text
 * model or falls back to the local rules, runs the cleanup engine and then the follow-up steps on
 * the same document. Each stage relies on the one before: the speech model goes before the text
 * model is asked for, and the engine's inference is marked finished before the steps, which begin
 * their own through begin_cleanup_inference. Cancelling discards the result, while stopping the
 * cleanup still yields text.
 */
#include "dictation/speech_cleanup.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "ai/local_model_wait.h"
#include "base/sha256_hex.h"
#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "cleanup/cleanup_engine.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/dictation_steps.h"
#include "dictation/learning.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet {
namespace {

// Not used for kDuzuvuViraModelId, whose wait is given 0 seconds instead.
constexpr std::uint64_t kTextModelWaitSeconds = 30;
constexpr std::size_t kLearnedCorrectionsMaxEntries = 12;
constexpr std::size_t kLearnedCorrectionsMaxBytes = 1'536;
// Charged per entry on top of its strings: twelve entries use 12 × 16 = 192 of the 1,536 bytes,
// which leaves 1,344 for texts, phrases and scopes.
constexpr std::size_t kLearnedEntryOverheadBytes = 16;

// A session without a flag counts as not cancelled.
bool session_cancelled(const SessionFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// Switched-off cleanup counts as rules too, since neither choice needs a local text model to be
// admitted.
bool is_rules_model(std::string_view model_id) {
  return model_id == kLocalRulesModelId || model_id == cleanup::kModelOffId;
}

// Rounds down, so 1.9 ms gives 1. `since` must not lie after the clock's present time, because a
// negative count would wrap to a huge unsigned number.
std::uint64_t elapsed_ms(const Clock& clock, Instant since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now(clock) - since).count());
}

// The one-stage setting keeps only one model in memory: before text work the dictation's speech
// model has to go. An unreadable record is taken as the cautious case.
void release_speech_model_for_text_work(std::optional<CachedRecognizer>& cached) {
  bool release = false;
  {
    // The state is held for this block only, so the calls below run after it has been let go.
    auto state = lock_resource_state();
    release = !state || ((*state)->one_stage_mode && (*state)->loaded_speech_model);
  }
  if (release) {
    // The session's own recognizer goes first, then the job ends, and the resident model is
    // released last. The other branch ends the job but keeps the recognizer cached for the next
    // dictation.
    drop_cached_recognizer(cached);
    end_speech_job();
    release_resident_speech_model();
  } else {
    end_speech_job();
  }
}

// The send result is dropped on purpose: progress events are optional, and a receiver that has
// gone must not fail the cleanup.
void send_event(const CleanupHandOff& context, DictationEvent event) {
  if (context.events) (void)context.events->send(std::move(event));
}

// Matches ASCII white space only. Bytes of multi-byte UTF-8 characters never match, so splitting
// on it cannot cut a character in two.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view target_kind_word(TargetAppKind kind) {
  switch (kind) {
    case TargetAppKind::Email: return "email";
    case TargetAppKind::Tasks: return "tasks";
    case TargetAppKind::Chat: return "chat";
    case TargetAppKind::Notes: return "notes";
    case TargetAppKind::Unknown: break;
  }
  // Unknown gives the same empty word that the step inputs use while no kind has been found yet.
  return "";
}

// Splits at runs of white space and lowercases each word: " Mail  App " gives "mail" and "app".
// Trailing white space leaves end equal to at, so no empty word is added.
std::vector<std::string> split_scope_words(std::string_view scope) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < scope.size()) {
    while (at < scope.size() && is_white(scope[at])) ++at;
    std::size_t end = at;
    while (end < scope.size() && !is_white(scope[end])) ++end;
    if (end > at) words.push_back(unicode_lowercase(scope.substr(at, end - at)));
    at = end;
  }
  return words;
}

}  // namespace

void drop_cached_recognizer(std::optional<CachedRecognizer>& cached) {
  if (!cached) return;
  // The recognizer has to be shut down while the optional still holds it; the reset then destroys
  // the entry.
  drop_recognizer(cached->recognizer);
  cached.reset();
}

bool begin_cleanup_inference(std::string_view model_id, std::string_view reason) {
  mark_model_in_use(InferenceSide::Text);
  return admit_local_model("cleanup", model_id, reason).has_value();
}

std::vector<VocabularyCorrection> collect_learned_corrections(const std::optional<DataStore>& store,
                                                              std::string_view text, CleanupMode mode) {
  if (!store || trim_unicode_white_space(text).empty()) return {};
  // Held until the function returns, so reading the settings and pruning happen under one lock.
  auto guard = lock_data_store(*store);
  if (!guard) return {};
  auto settings = read_settings_file(*store);
  if (!settings || !settings->learn_from_corrections) return {};
  auto learned = prune_learned_entries(*store);
  // Checked after pruning, so that a call in another mode still tidies the learned memory. With
  // learning switched off, the return above skips pruning as well.
  if (!learned || mode != CleanupMode::Clean) return {};

  // The pointers refer into `learned`, which must stay unchanged until the corrections have been
  // built.
  std::vector<const LearnedEntry*> applicable;
  for (const LearnedEntry& entry : *learned) {
    if (learned_entry_applies(text, entry)) applicable.push_back(&entry);
  }
  // The order decides who gets the limited room. A pinned entry with one source precedes an
  // unpinned one with five; entries equal on all three keys keep their stored order.
  std::stable_sort(applicable.begin(), applicable.end(), [](const LearnedEntry* a, const LearnedEntry* b) {
    if (a->user_pinned != b->user_pinned) return a->user_pinned;
    if (a->source_ids.size() != b->source_ids.size()) return a->source_ids.size() > b->source_ids.size();
    return a->text.size() < b->text.size();
  });

  struct Taken {
    const LearnedEntry* entry;
    std::string phrase;
    std::string written;
  };
  std::vector<Taken> taken;
  std::size_t budget = 0;
  for (const LearnedEntry* entry : applicable) {
    if (taken.size() == kLearnedCorrectionsMaxEntries) break;
    const std::string_view written = trim_unicode_white_space(entry->text);
    // An entry without a heard form matches its own text, and that text is then charged twice in
    // the cost.
    const std::string_view phrase = trim_unicode_white_space(entry->heard ? *entry->heard : entry->text);
    // For the text "Kubernetes" heard as "cooper netties" without a scope, this is 10 + 0 + 14 +
    // 16 = 40 bytes.
    const std::size_t cost =
        written.size() + (entry->scope ? entry->scope->size() : 0) + phrase.size() + kLearnedEntryOverheadBytes;
    // Skips instead of ending the loop, because a smaller entry further down may still fit.
    if (budget + cost > kLearnedCorrectionsMaxBytes) continue;
    budget += cost;
    taken.push_back(Taken{entry, std::string(phrase), std::string(written)});
  }

  // Two entries that turn the same phrase into different texts leave no way to choose, so both go:
  // "jon" to "John" and "Jon" to "Jonathan" are both dropped. Equal written texts do not conflict.
  // The set holds ASCII lowercase keys, to agree with the comparison that ignores case.
  std::unordered_set<std::string> conflicts;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    for (std::size_t j = i + 1; j < taken.size(); ++j) {
      if (taken[i].written != taken[j].written && equals_ignoring_ascii_case(taken[i].phrase, taken[j].phrase)) {
        conflicts.insert(ascii_lowercase(taken[i].phrase));
      }
    }
  }

  std::vector<VocabularyCorrection> corrections;
  for (const Taken& t : taken) {
    if (conflicts.contains(ascii_lowercase(t.phrase))) continue;
    corrections.push_back(VocabularyCorrection{
        .heard = t.phrase,
        .written = t.written,
        .scope_words =
            t.entry->scope ? split_scope_words(trim_unicode_white_space(*t.entry->scope)) : std::vector<std::string>{},
        .enabled = true,
    });
  }
  return corrections;
}

// Hashes the fixed profile's policy hash, the generation settings and the system prompt together,
// so a change to any of them gives a new id. The user's own cleanup profile plays no part.
std::string duzuvuvira_policy_id() {
  const cleanup::CleanupProfile conservative{.version = std::string(cleanup::kConservativeProfileVersion),
                                             .preserve_input_punctuation = true,
                                             .preserve_terminal_punctuation = true,
                                             .force_rejection = false,
                                             .structured = true};
  std::string text = "smart-v1|";
  text += cleanup::cleanup_policy_hash(conservative);
  text += "|temperature:0|thinking:false|output:2n+64|";
  text += cleanup::kSmartCleanupSystemPrompt;
  return sha256_hex(text);
}

Result<DictationResult> hand_off_to_cleanup(CleanupHandOff& context, const RecognitionResult& recognized) {
  if (session_cancelled(context.cancel)) return fail(std::string(kDictationCancelledText));
  // Taken before the speech model is released and the text model awaited, so cleanup_ms includes
  // both: a 2 s wait and 1 s of cleaning report about 3,000.
  const Instant cleanup_started = now(context.clock);
  const SessionOptions& options = context.options;
  const bool incomplete = recognized.completeness == RecognitionCompleteness::Incomplete;

  // These defaults stand for an incomplete recognition, whose text is not to be rewritten whatever
  // the options say.
  std::string model = std::string(kLocalRulesModelId);
  CleanupMode mode = CleanupMode::Original;
  if (!incomplete) {
    model = options.cleanup_model;
    mode = options.cleanup_mode;
    // This model runs in Clean mode only; in other modes the local rules take its place.
    if (model == kDuzuvuViraModelId && mode != CleanupMode::Clean) model = std::string(kLocalRulesModelId);
  }

  bool admitted = false;
  bool wait_failed = false;
  bool busy_fallback = false;
  std::optional<std::string> kept_wait_text;
  // Has to come before the wait below, because with the one-stage setting the text model may not
  // load beside the speech model. It also ends the speech job when only rules will run.
  release_speech_model_for_text_work(context.cached);
  if (mode == CleanupMode::Original || is_rules_model(model)) {
    // The pre-warm's admission is not needed here, so it is given back.
    if (context.prewarm_admitted) mark_inference_finished();
  } else if (context.prewarm_admitted == model) {
    // The pre-warm already holds admission for this very model, so there is no second wait. An
    // empty prewarm_admitted never equals a model id.
    admitted = true;
  } else {
    // A pre-warm for a different model is closed before the new one is requested.
    if (context.prewarm_admitted) mark_inference_finished();
    mark_model_in_use(InferenceSide::Text);
    // The wait takes its flags by reference, so a missing flag is replaced by one that stays
    // false.
    static const std::atomic<bool> never_raised{false};
    Result<void> waited = wait_for_local_text_model(
        "cleanup", model, "dictation cleanup", model == kDuzuvuViraModelId ? 0 : kTextModelWaitSeconds,
        context.cancel ? *context.cancel : never_raised, context.cleanup_stop ? *context.cleanup_stop : never_raised,
        context.clock, context.admit);
    if (waited) {
      admitted = true;
    } else {
      // The kind of failure is read from the message, so the words searched for here must match
      // those of the wait. Cancelling ends the dictation, stopping falls back quietly, and other
      // failures are recorded as busy; a "Not enough" message is also kept for the publication
      // stage.
      const std::string& text = waited.error().message;
      if (contains_text(text, "cancelled") || contains_text(text, "Cancelled")) {
        return fail(std::string(kDictationCancelledText));
      }
      wait_failed = true;
      if (!contains_text(text, "stopped") && !contains_text(text, "Stopped")) {
        busy_fallback = true;
        if (contains_text(text, "Not enough")) kept_wait_text = text;
      }
    }
  }

  const bool duzuvuvira_fallback = wait_failed && model == kDuzuvuViraModelId && mode == CleanupMode::Clean;
  const std::string run_model = wait_failed ? std::string(kLocalRulesModelId) : model;
  const CleanupMode run_mode = duzuvuvira_fallback ? CleanupMode::Clean : mode;

  // Announces cleaning only when a text model will run.
  if (run_mode != CleanupMode::Original && !is_rules_model(run_model)) {
    send_event(context, DictationCleaning{.session = context.session, .text = recognized.text});
  }

  std::vector<VocabularyCorrection> corrections = options.vocabulary;
  // Tests the local mode, so an incomplete recognition takes no learned corrections even if the
  // options say Clean.
  if (mode == CleanupMode::Clean) {
    std::vector<VocabularyCorrection> learned = collect_learned_corrections(options.store, recognized.text, mode);
    corrections.insert(corrections.end(), learned.begin(), learned.end());
  }
  std::vector<cleanup::VocabularyRule> rules;
  rules.reserve(corrections.size());
  for (const VocabularyCorrection& correction : corrections) {
    rules.push_back(cleanup::VocabularyRule{
        .heard = correction.heard, .written = correction.written, .enabled = correction.enabled});
  }

  // The fallback's rules must finish even when the user stops the cleanup that could not start.
  const SessionFlag stop = duzuvuvira_fallback ? std::make_shared<std::atomic<bool>>(false) : context.cleanup_stop;
  const std::uint8_t written_form =
      static_cast<std::uint8_t>(options.written_form ? WrittenFormMode::rules : WrittenFormMode::off);
  cleanup::CleanupDocument document = cleanup::clean_transcript(
      context.rewrite_model_folder, recognized.text, run_mode, rules, options.scoped_vocabulary, run_model,
      options.cleanup_profile, context.cancel, stop, written_form);
  // The raw text prefers the recognizer's original wording when it was kept apart from the text
  // that was cleaned.
  const std::string raw = recognized.original_text ? *recognized.original_text : recognized.text;

  if (admitted) {
    if (!is_rules_model(run_model)) mark_inference_started(run_model);
    // When dictations are not to be saved, the slots are erased after a model pass, before the
    // inference is marked finished.
    if (cleanup::cleanup_needs_model_pass(run_model, run_mode) && options.do_not_save_dictations) {
      erase_local_text_slots();
    }
    mark_inference_finished();
  }

  std::optional<std::string> cleanup_status;
  if (duzuvuvira_fallback) {
    // Copied before the follow-up steps run, since they may still change the document's text.
    document.pre_model_text = document.text;
    // A reason already given by the engine takes precedence.
    if (!document.guard_reason) document.guard_reason = "rules";
    cleanup_status = session_cancelled(context.cleanup_stop) ? "cleanup_stopped" : "model_busy";
  }

  std::shared_ptr<TargetAppCells> target = options.target;
  // The steps receive the selected mode and model, not the fallback that ran, and the session's
  // real stop flag.
  cleanup::DictationStepInputs steps{
      .proofreader = options.proofreader,
      .proofreader_model = options.proofreader_model,
      .proofreader_is_training_model = options.proofreader_is_training_model,
      .smart_layout = options.smart_layout,
      .smart_layout_app_hint = options.smart_layout_app_hint,
      .cleanup_mode = options.cleanup_mode,
      .cleanup_model = options.cleanup_model,
      .notes_model = options.notes_model,
      .vocabulary = rules,
      .target_kind = [target]() -> std::string {
        // Looked up when the step asks, because the thread that identifies the app may still be
        // running. The captured shared pointer keeps the cells alive.
        const TargetAppKind* kind = target ? target->kind.get() : nullptr;
        return kind ? std::string(target_kind_word(*kind)) : std::string();
      },
      .incomplete = incomplete,
      .store = options.store,
      .cancel = context.cancel,
      .stop = context.cleanup_stop,
      .progress =
          [events = context.events, session = context.session, text = recognized.text](std::string_view) {
            if (events) (void)events->send(DictationCleaning{.session = session, .text = text});
          },
      .begin_inference = begin_cleanup_inference,
  };
  cleanup::run_dictation_steps(context.models_folder, steps, document);

  // A cancel that arrived during the cleanup or its steps discards the finished text.
  if (session_cancelled(context.cancel)) return fail(std::string(kDictationCancelledText));

  std::string stage = document.publication_stage.value_or("");
  if (busy_fallback) {
    // With the kept text "Not enough memory" and the stage "done", this gives
    // "model_busy_fallback; local rules used (Not enough memory). done".
    stage = kept_wait_text ? "model_busy_fallback; local rules used (" + *kept_wait_text + "). " + stage
                           : "model_busy_fallback; local rules used while text inference was busy. " + stage;
  }
  // Follows the model that ran, so a fallback to rules carries the profile's hash.
  std::string policy_id =
      run_model == kDuzuvuViraModelId ? duzuvuvira_policy_id() : cleanup::cleanup_policy_hash(options.cleanup_profile);

  return DictationResult{
      .raw = raw,
      .published = document.text,
      .recognition_warnings = recognized.warnings,
      .asr_model = options.asr_model,
      .publication_stage = std::move(stage),
      .cleanup_policy_version = document.profile,
      .cleanup_policy_id = std::move(policy_id),
      .pre_model_text = document.pre_model_text,
      .guard_reason = document.guard_reason,
      .cleanup_status = std::move(cleanup_status),
      .finish_ms = context.finish_ms,
      .cleanup_ms = elapsed_ms(context.clock, cleanup_started),
      .incomplete = incomplete,
      .session = context.session,
  };
}

}  // namespace murmlet
