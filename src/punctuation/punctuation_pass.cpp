#include "punctuation/punctuation_pass.h"

#include <cctype>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "models/punctuation_package.h"
#include "platform/process.h"
#include "punctuation/punctuation_host.h"
#include "punctuation/punctuation_labels.h"
#include "punctuation/punctuation_words.h"
#include "punctuation/written_form_stage.h"
#include "resources/resource_state.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {

namespace {

using enum PunctuationErrorKind;

void record_pass_event(std::string_view event, std::uint64_t ms) {
  record_recognition_event(event, kPunctuationEventModel, static_cast<std::uint32_t>(platform::current_process_id()), 0,
                           ms, 0);
}

// What the worker gave for one text: labels and, when the model marks them, span tags.
struct WorkerLabels {
  std::vector<PunctuationLabel> labels;
  std::optional<std::vector<WrittenFormTag>> spans;
};

// The scan of the text into source tokens, made once, and its word count.
using ScannedTokens = std::expected<SourceTokens, PunctuationErrorKind>;
using ScanWords = std::function<std::expected<std::size_t, PunctuationErrorKind>()>;

// One Predict with the slot locked: the resident worker (started when needed) labels the text
// while this thread scans it. A worker is started only for a text that scans, so with none
// resident the scan comes first. A worker that fails the call or answers wrongly is shut down, so
// that the next pass starts a fresh one; a reply that came in full is not judged when the scan
// failed.
std::expected<WorkerLabels, PunctuationErrorKind> predict_in_slot(std::optional<PunctuationWorker>& slot,
                                                                  const PunctuationSelection& selection,
                                                                  std::string_view text, const ScanWords& scan,
                                                                  const PunctuationCancelCheck& cancel) {
  if (!slot) {
    if (auto words = scan(); !words) return std::unexpected(words.error());
  }
  if (auto started = spawn_punctuation_worker(slot, selection, cancel); !started) {
    return std::unexpected(started.error());
  }
  if (!slot) return std::unexpected(Load);
  std::optional<std::expected<std::size_t, PunctuationErrorKind>> words;
  auto reply = call_punctuation_worker(*slot, PunctuationPredict{std::string(text)}, cancel, [&] { words = scan(); });
  if (!words) words = scan();
  std::expected<WorkerLabels, PunctuationErrorKind> result = std::unexpected(Output);
  if (!reply) {
    result = std::unexpected(reply.error());
  } else if (!*words) {
    // The worker answered in full and stays; the reply is not judged.
    return std::unexpected(words->error());
  } else if (auto* labels = std::get_if<PunctuationLabels>(&*reply);
             labels != nullptr && labels->labels.size() == **words &&
             (!labels->spans || labels->spans->size() == **words)) {
    result = WorkerLabels{std::move(labels->labels), std::move(labels->spans)};
  }
  if (!result) {
    std::optional<PunctuationWorker> failed = std::exchange(slot, std::nullopt);
    shutdown_punctuation_worker(std::move(*failed));
  }
  return result;
}

// Step 4: the slot polled every 10 ms for at most the slot wait (30 s), then the exchange.
std::expected<WorkerLabels, PunctuationErrorKind> ask_worker(const PunctuationSelection& selection,
                                                             std::string_view text, const ScanWords& scan,
                                                             const std::atomic<bool>& stop, std::uint8_t retention) {
  if (stop.load(std::memory_order_acquire)) return std::unexpected(Cancelled);
  const PunctuationHostOptions options = punctuation_host_options();
  const Clock clock = options.clock;
  const Instant deadline = now(clock) + options.slot_wait;
  const PunctuationCancelCheck cancel = punctuation_stop_check(stop);
  for (;;) {
    if (now(clock) >= deadline) return std::unexpected(Runtime);
    auto guard = try_lock_punctuation_worker_slot();
    if (!guard && guard.error() == TryLockFailure::Poisoned) return std::unexpected(Busy);
    if (!guard) {
      std::this_thread::sleep_for(kPunctuationPollInterval);
      if (stop.load(std::memory_order_acquire)) return std::unexpected(Cancelled);
      continue;
    }
    auto result = predict_in_slot(**guard, selection, text, scan, cancel);
    // The release below takes the slot itself.
    { auto released = std::move(*guard); }
    if (retention == 0) release_idle_punctuation_worker(0);
    return result;
  }
}

std::uint64_t rounded_ms(double ms) { return static_cast<std::uint64_t>(std::llround(ms)); }

}  // namespace

PunctuationCancelCheck punctuation_stop_check(const std::atomic<bool>& stop) {
  return [&stop] { return stop.load(std::memory_order_acquire); };
}

std::string punctuation_fallback_event(PunctuationErrorKind kind) {
  std::string event = "punctuation-fallback-";
  for (char c : punctuation_error_kind_name(kind))
    event += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return event;
}

PunctuationPassResult run_punctuation_pass(const std::filesystem::path& models_folder, std::string_view text,
                                           std::span<const PunctuationTerm> terms, const std::atomic<bool>& stop,
                                           WrittenFormMode mode) {
  const auto started = std::chrono::steady_clock::now();
  auto stopped = [&] { return stop.load(std::memory_order_acquire); };

  const PunctuationSelection selection = select_current_punctuation_model(models_folder);
  record_pass_event(selection.overridden ? "punctuation-source-override" : "punctuation-source-installed", 0);

  const std::uint8_t retention = std::min<std::uint8_t>(model_retention_code(), 3);

  // Step 3's scan, made once: for a text the worker is asked about, while the worker labels it.
  std::optional<ScannedTokens> scanned;
  const ScanWords scan = [&]() -> std::expected<std::size_t, PunctuationErrorKind> {
    if (!scanned) scanned = tokenize_for_punctuation(text, terms, stop);
    if (!*scanned) return std::unexpected(scanned->error());
    return (*scanned)->words.size();
  };
  std::optional<PunctuationErrorKind> reason;
  std::optional<WorkerLabels> labelled;
  if (text.size() <= kPunctuationTextMaxBytes && has_punctuation_word(text)) {
    auto asked = ask_worker(selection, text, scan, stop, retention);
    // A failed scan decides the reason, whatever the worker said.
    if (auto words = scan(); !words) {
      reason = words.error();
    } else if (asked) {
      labelled = std::move(*asked);
    } else {
      reason = asked.error();
    }
  } else if (auto words = scan(); !words) {
    reason = words.error();
  } else if (*words == 0) {
    reason = Missing;
  } else {
    reason = Output;
  }
  ScannedTokens& tokens = *scanned;

  const Capitalise capitalise = mode == WrittenFormMode::off ? Capitalise::on : Capitalise::off;
  std::string result(text);
  std::string_view tag = kPunctuationRulesTag;
  bool model_text = false;
  if (stopped()) {
    reason = Cancelled;
  } else if (tokens) {
    if (labelled) {
      auto applied =
          apply_punctuation_labels(*tokens, std::span<const PunctuationLabel>(labelled->labels), stop, capitalise);
      if (!applied) {
        reason = applied.error();
      } else if (same_words_as_tokens(*tokens, *applied)) {
        result = std::move(*applied);
        reason.reset();
        tag = kPunctuationModelTag;
        model_text = true;
      } else {
        reason = Invariant;
      }
    }
    if (!model_text) {
      auto rules = apply_punctuation_labels(*tokens, std::nullopt, stop, capitalise);
      if (rules) result = std::move(*rules);
    }
    // The model's text has passed this check already.
    if (!model_text && !same_words_as_tokens(*tokens, result)) {
      result = std::string(text);
      reason = Invariant;
      tag = kPunctuationRulesTag;
      model_text = false;
    }
    if (stopped()) {
      result = std::string(text);
      reason = Cancelled;
      tag = kPunctuationRulesTag;
      model_text = false;
    }
  }

  if (mode != WrittenFormMode::off && !stopped()) {
    std::optional<std::span<const WrittenFormTag>> spans;
    if (labelled && labelled->spans) spans = std::span<const WrittenFormTag>(*labelled->spans);
    result = apply_written_form_stage(result, terms, stop, mode, spans);
  }
  if (stopped()) result = std::string(text);

  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (reason) record_pass_event(punctuation_fallback_event(*reason), rounded_ms(elapsed_ms));
  record_pass_event(tag, rounded_ms(elapsed_ms));
  return {std::move(result), tag, elapsed_ms};
}

}  // namespace murmlet
