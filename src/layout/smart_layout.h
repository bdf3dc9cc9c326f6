#pragma once
// Smart layout, the last text step of a dictation: the local text model says which structure the
// dictated text already has (class A to F) and, for classes B to F, lays it out as e-mail lines,
// a list, headed notes, numbered steps or paragraphs. Every answer passes the validator of
// layout_validation.h; nothing fails outward: the dictation keeps its text and the reason goes
// into the cleanup document's trace.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/dictation_steps.h"
#include "json/json.h"
#include "layout/layout_validation.h"
#include "store/settings.h"

namespace murmlet::layout {

// The application kind whose layout the prompts ask for: the words the prompt reads and the
// name the trace carries ("mail", "tasks", "chat", "notes").
struct LayoutAppHint {
  std::string text;
  std::string trace_name;
  friend bool operator==(const LayoutAppHint&, const LayoutAppHint&) = default;
};

// The hint of a target-app kind word ("email", "tasks", "chat", "notes"); none for any other.
std::optional<LayoutAppHint> app_hint_for_kind(std::string_view kind_word);

// The result of one layout run.
struct LayoutOutcome {
  std::string text;  // the source unless the layout was accepted
  LayoutReason reason = "model_error";
  std::optional<char> layout_class;             // 'A' to 'F'
  std::array<double, 6> class_probabilities{};  // the probability mass of A to F
  bool changed = false;                         // accepted and different from the source
  std::optional<LayoutAppHint> app_hint;        // the hint that went into the prompts
};

LayoutOutcome new_layout_outcome(std::string_view source, std::string_view reason);

struct LayoutClassification {
  char layout_class = 'A';
  std::array<double, 6> class_probabilities{};
};

// The class letter of a one-token classification answer with its top log-probabilities, or the
// reason it cannot be trusted ("invalid_classification", "missing_logprobs", "invalid_logprobs",
// "ambiguous_classification").
std::expected<LayoutClassification, LayoutReason> parse_layout_classification(const json::Value& answer);

// The chat completion body of a layout request: system prompt and source, temperature 0,
// `max_tokens`, no streaming, no prompt cache, no thinking.
json::Record build_layout_request(std::string_view system_prompt, std::string_view source, std::uint64_t max_tokens);

// Every local text model can lay out but the small smart-cleanup model.
bool is_layout_model(std::string_view model_id);

// The first of the cleanup and notes models that can lay out and is installed.
std::optional<std::string> pick_layout_model(const std::filesystem::path& models_folder, std::string_view cleanup_model,
                                             std::string_view notes_model);

// The checks before any model work: the mode, the job, the source's size and its word count.
// True when they finished `outcome` (a reason, or the short text that needs no model).
bool check_layout_preconditions(std::string_view source, CleanupMode mode, const LocalJobControl& job,
                                LayoutOutcome& outcome);

// What a test changes of a run: its clock, and a call right before the server's slot is erased.
struct LayoutRunSeams {
  Clock clock = system_clock();
  std::function<void()> before_erasure;
  // Every budget of the run, in place of the 12 s and 6 s ones. The budgets also bound each
  // request on the wire, so a real server on a starved test machine needs more than a clock that
  // stands still.
  std::optional<Duration> budget;
};

// One classification and, for classes B to F, one layout generation with `model_id` on the local
// text server, which it reuses or starts and whose cache slot it erases afterwards.
LayoutOutcome run_smart_layout(const std::filesystem::path& models_folder, std::string_view source, CleanupMode mode,
                               std::string_view model_id, const std::shared_ptr<std::atomic<bool>>& cancel,
                               const std::shared_ptr<std::atomic<bool>>& stop, const std::optional<LayoutAppHint>& hint,
                               const LayoutRunSeams& seams = {});

// Appends the layout trace to the document's outcome and, when the layout was accepted, puts its
// text in place (keeping the text before the model steps); otherwise records why it was not.
void apply_layout_outcome(cleanup::CleanupDocument& document, const LayoutOutcome& outcome);

// The dictation's entry: the gate of the smartLayout setting, the checks that need no model, the
// choice and admission of the model, the run and its bookkeeping, and the document's update.
void run_dictation_layout(const std::filesystem::path& models_folder, const cleanup::DictationStepInputs& inputs,
                          cleanup::CleanupDocument& document);

}  // namespace murmlet::layout
