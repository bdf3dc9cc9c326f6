/*
 * Turns a finished dictation into a laid-out version by asking a local text server twice: first
 * for a class letter A to F with its probabilities, then, for B to F, for the layout itself. A run
 * starts with cheap checks on the source, takes the shared runtime slot, makes sure the wanted
 * model is served, sends the requests and erases the server's slot before it returns. One outcome
 * record travels through these steps and collects the class, hint, reason and text. When a step
 * refuses, the source text stands and a reason word says why. The dictation step writes that
 * outcome into the cleanup document.
 */
#include "layout/smart_layout.h"

#include <cmath>
#include <set>
#include <vector>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "layout/layout_prompts.h"
#include "models/model_manager.h"
#include "models/text_models.h"
#include "platform/child_process.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "text_runtime/local_text_generation.h"
#include "text_runtime/local_text_server.h"
#include "text_runtime/text_runtime.h"

namespace murmlet::layout {
namespace {

using namespace std::chrono_literals;

// A source of exactly 24 words still counts as short; the model is asked from 25 words on.
constexpr std::size_t kShortTextWords = 24;
// One below the layout limit, because the classification request generates a single token: 3,583 +
// 1 = 3,584.
constexpr std::uint64_t kClassificationTokenLimit = 3'583;
constexpr std::uint64_t kLayoutTokenLimit = 3'584;
// Compared with the summed probability of the chosen letter; a sum below it leaves the text as
// dictated.
constexpr double kConfidenceThreshold = 0.6;
// Slightly above 1 so that rounding in the summed exponentials does not refuse a valid
// distribution.
constexpr double kProbabilityTotalLimit = 1.00001;
// Holds from the start of a run until the accelerator is known or predicted; after that one of the
// two budgets below replaces it.
constexpr auto kPreconditionBudget = 12s;
constexpr auto kCpuBudget = 12s;
constexpr auto kMetalBudget = 6s;

// A missing flag counts as not raised, so callers may pass null.
bool layout_flag_raised(const std::shared_ptr<std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// A letter A to F that is the whole of `text` once trimmed.
std::optional<char> class_letter(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  // " C\n" gives C, while "c", "C." and "CD" give nothing.
  if (trimmed.size() != 1 || trimmed[0] < 'A' || trimmed[0] > 'F') return std::nullopt;
  return trimmed[0];
}

// Null for a missing member and also for a value that is no object, so malformed answers need no
// separate check. The pointer borrows from `object` and must not outlive it.
const json::Value* member_named(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const json::Value* first_choice(const json::Value& answer) {
  const json::Value* choices = member_named(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

// Accepts a null object, so the result of first_choice can be passed on without a check in
// between.
const json::Value* string_at(const json::Value* object, std::string_view name) {
  const json::Value* value = object == nullptr ? nullptr : member_named(*object, name);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// Lines split at line feeds with their leading white space removed.
std::vector<std::string_view> layout_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The text after the last line feed is a line too, even when empty: "a\n" gives "a" and "", and
  // an empty text gives one empty line. The views point into `text`.
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    const std::string_view line = text.substr(start, feed == std::string_view::npos ? feed : feed - start);
    lines.push_back(trim_unicode_white_space_start(line));
    if (feed == std::string_view::npos) return lines;
    start = feed + 1;
  }
}

std::size_t count_list_item_lines(std::string_view text) {
  std::size_t items = 0;
  for (std::string_view line : layout_lines(text)) {
    const std::size_t period = line.find(". ");
    // Without a ". " the whole line is tested, so "12. Milk" and a bare "12" both count, while
    // "Room 12. Milk" does not.
    const std::string_view number = period == std::string_view::npos ? line : line.substr(0, period);
    if (line.starts_with("- ") || all_ascii_digits(number)) ++items;
  }
  return items;
}

std::size_t count_heading_lines(std::string_view text) {
  std::size_t headings = 0;
  // Trailing white space is trimmed as well, so "Shopping: " counts as a heading.
  for (std::string_view line : layout_lines(text)) headings += trim_unicode_white_space(line).ends_with(':') ? 1 : 0;
  return headings;
}

// The reasons under which an outcome keeps its text and changed flag. Under any other reason
// run_smart_layout puts the source back, so a new reason that delivers a changed text must be
// added here.
bool is_finishing_reason(std::string_view reason) {
  return reason == "applied" || reason == "unchanged" || reason == "message" || reason == "low_confidence" ||
         reason == "short_text" || reason == "as_heard";
}

// The token count of `text` by the server, or the reason it could not be had.
std::expected<std::uint64_t, LayoutReason> count_tokens(const LocalTextServer& server, std::string_view text,
                                                        const LocalJobControl& job) {
  json::Record body = json::Record::object();
  body["content"] = std::string(text);
  // Text that happens to spell a special token is counted as ordinary characters.
  body["parse_special"] = false;
  auto answer = exchange_with_local_text_server(server.base_url, server.api_key, "/tokenize", body, job);
  if (!answer) return std::unexpected(layout_reason_of_message(answer.error().message));
  const json::Value* tokens = member_named(*answer, "tokens");
  // An empty token list is refused like a malformed answer, so a count returned from here is at
  // least 1.
  if (tokens == nullptr || !tokens->is_array() || tokens->empty()) {
    return std::unexpected(LayoutReason("tokenization_failed"));
  }
  return tokens->size();
}

// Classification, then the layout of classes B to F, on the server in the slot; writes the
// class and the result into `outcome`.
void classify_and_lay_out(const LocalTextServer& server, std::string_view source, const LocalJobControl& job,
                          const std::optional<LayoutAppHint>& hint, LayoutOutcome& outcome) {
  // Sets the reason alone; the hint, class and probabilities recorded before a failure stay in the
  // outcome for the trace.
  auto fail_with = [&outcome](LayoutReason reason) { outcome.reason = std::move(reason); };
  const std::optional<std::string> hint_text = hint ? std::optional<std::string>(hint->text) : std::nullopt;

  // Counted once and used in both context checks below.
  auto source_tokens = count_tokens(server, source, job);
  if (!source_tokens) return fail_with(source_tokens.error());
  const std::string classification_prompt = classification_system_prompt(hint_text);
  // Recorded only once the source has been counted; a failure before this point shows no hint in
  // the trace.
  outcome.app_hint = hint;
  auto prompt_tokens = count_tokens(server, classification_prompt, job);
  if (!prompt_tokens) return fail_with(prompt_tokens.error());
  if (*source_tokens + *prompt_tokens > kClassificationTokenLimit) return fail_with("context_limit");

  if (auto interrupted = layout_interrupt_code(job)) return fail_with(*interrupted);
  // One token is enough for a class letter, and parse_layout_classification relies on it by
  // requiring exactly one log-probability entry.
  json::Record request = build_layout_request(classification_prompt, source, 1);
  request["logprobs"] = true;
  // Several tokens can spell the same letter, for example with and without a leading space; a list
  // of alternatives lets their probabilities be added up.
  request["top_logprobs"] = 20;
  // Asks for the probabilities from before sampling, since the confidence check needs the real
  // spread between letters and the request runs at temperature 0.
  request["post_sampling_probs"] = false;
  auto answer = exchange_with_local_text_server(server.base_url, server.api_key, "/v1/chat/completions", request, job);
  if (!answer) return fail_with(layout_reason_of_message(answer.error().message));
  if (auto interrupted = layout_interrupt_code(job)) return fail_with(*interrupted);
  auto classified = parse_layout_classification(*answer);
  if (!classified) return fail_with(classified.error());
  outcome.layout_class = classified->layout_class;
  outcome.class_probabilities = classified->class_probabilities;
  // Class A has no layout request; the run ends here with the text unchanged.
  if (classified->layout_class == 'A') return fail_with("message");
  if (classified->class_probabilities[static_cast<std::size_t>(classified->layout_class - 'A')] <
      kConfidenceThreshold) {
    return fail_with("low_confidence");
  }

  const std::string layout_prompt = layout_instructions(classified->layout_class, hint_text).value_or("");
  auto layout_tokens = count_tokens(server, layout_prompt, job);
  if (!layout_tokens) return fail_with(layout_tokens.error());
  // Allows 1.6 times the source tokens, rounded up, plus 64 for added marks and line breaks. For
  // 101 source tokens: (808 + 4) / 5 = 162, and 162 + 64 = 226.
  const std::uint64_t max_tokens = (*source_tokens * 8 + 4) / 5 + 64;
  // Prompt, source and the full answer allowance must fit together. A source of 1,000 tokens
  // reserves 1,664 for its answer, which leaves 920 for the instructions.
  if (*source_tokens + *layout_tokens + max_tokens > kLayoutTokenLimit) return fail_with("context_limit");
  if (auto interrupted = layout_interrupt_code(job)) return fail_with(*interrupted);
  auto laid_out = exchange_with_local_text_server(server.base_url, server.api_key, "/v1/chat/completions",
                                                  build_layout_request(layout_prompt, source, max_tokens), job);
  if (!laid_out) return fail_with(layout_reason_of_message(laid_out.error().message));
  if (auto interrupted = layout_interrupt_code(job)) return fail_with(*interrupted);
  const json::Value* choice = first_choice(*laid_out);
  const json::Value* finish = string_at(choice, "finish_reason");
  // Tested before the general case so that an answer cut off at max_tokens gets its own reason.
  // Even a cut answer that reads well is refused, since its end is missing.
  if (finish != nullptr && *finish == "length") return fail_with("length_stop");
  if (finish == nullptr || *finish != "stop") return fail_with("incomplete_output");
  const json::Value* message = choice == nullptr ? nullptr : member_named(*choice, "message");
  const json::Value* content = message == nullptr ? nullptr : string_at(message, "content");
  if (content == nullptr) return fail_with("incomplete_output");
  const std::string layout = content->get<std::string>();

  // The general text checks come first; the two checks after it depend on the class and only
  // compare line shapes.
  if (auto refused = validate_layout_output(source, layout, job)) return fail_with(*refused);
  const char chosen = classified->layout_class;
  // For C and E a single item is refused when the source had none. A layout with no items, or with
  // two or more, passes this check.
  if ((chosen == 'C' || chosen == 'E') && count_list_item_lines(source) == 0 && count_list_item_lines(layout) == 1) {
    return fail_with("single_item_list");
  }
  // Class F may keep the items and headings the source already has but may not gain any: from one
  // item to two is refused, from two to one is not.
  if (chosen == 'F' && (count_list_item_lines(layout) > count_list_item_lines(source) ||
                        count_heading_lines(layout) > count_heading_lines(source))) {
    return fail_with("paragraphs_only");
  }
  if (auto interrupted = layout_interrupt_code(job)) return fail_with(*interrupted);
  // A byte-for-byte equal answer is not reported as applied; the outcome already holds the source
  // text.
  if (layout == source) return fail_with("unchanged");
  // Reason, flag and text are set together, and only after every check above has passed.
  outcome.reason = "applied";
  outcome.changed = true;
  outcome.text = layout;
}

// Puts a server for `model_id` in the slot and gives the main deadline of the run: 6 s on an
// accelerated server, 12 s on the CPU.
std::expected<Duration, LayoutReason> serve_and_budget(TextRuntimeSlot& place,
                                                       const std::filesystem::path& models_folder,
                                                       std::string_view model_id, Instant t0, LocalJobControl& job,
                                                       const std::optional<Duration>& chosen_budget) {
  // A budget given by the caller wins over both defaults.
  auto budget_of = [&chosen_budget](bool on_cpu) {
    return chosen_budget.value_or(on_cpu ? Duration(kCpuBudget) : Duration(kMetalBudget));
  };
  // A matching server is reused without the install check or a restart, and its own label decides
  // the budget.
  if (place && text_runtime_matches(*place, models_folder, model_id))
    return budget_of(place->accelerator_label == "cpu");
  const TextCpuAdmission cpu_admission = text_cpu_admission_slot().get();
  const bool on_cpu = cleanup_forced_to_cpu() || (cpu_admission && cpu_admission(model_id));
  // A provisional deadline from the predicted accelerator, so that the start below is already
  // bounded. The returned budget goes by the label of the started server: a run predicted at 6 s
  // gets 12 s if the server comes up on the CPU.
  job.deadline->at = t0 + budget_of(on_cpu);
  if (text_model_install_state(models_folder, model_id, WaitForDigest::Yes) != InstallCheck::Installed) {
    return std::unexpected(LayoutReason("model_unavailable"));
  }
  // The install check gets no job and cannot be interrupted through it, so a cancel or timeout
  // that happened meanwhile is picked up here, before a running server is stopped.
  if (auto interrupted = layout_interrupt_code(job)) return std::unexpected(*interrupted);
  // The old server is stopped before the new one starts, so the two never run side by side. Moving
  // out of the optional leaves it engaged, hence the reset; if the start then fails, the slot is
  // properly empty.
  if (place) {
    LocalTextServer previous = std::move(*place);
    place.reset();
    stop_text_runtime_process(std::move(previous));
  }
  auto started = start_local_text_server(models_folder, model_id, job);
  if (!started) return std::unexpected(layout_reason_of_message(started.error().message));
  place = std::move(*started);
  return budget_of(place->accelerator_label == "cpu");
}

// The model the text runtime serves while its process still runs.
std::optional<std::string> served_text_model() {
  // Takes the runtime lock itself, so it must run after run_smart_layout has returned and released
  // its own.
  auto slot = lock_text_runtime();
  if (!slot || !**slot) return std::nullopt;
  TextRuntime& runtime = ***slot;
  auto ended = platform::poll_child(runtime.process);
  // A failed poll and an exited process are treated alike: no model is served.
  if (!ended || ended->has_value()) return std::nullopt;
  return runtime.model_id;
}

std::optional<LayoutAppHint> layout_app_hint(const cleanup::DictationStepInputs& inputs) {
  // The target kind is asked for only when layout and its hint are both on and the text is not to
  // stay as heard.
  if (!inputs.smart_layout || !inputs.smart_layout_app_hint || inputs.cleanup_mode == CleanupMode::Original) {
    return std::nullopt;
  }
  if (!inputs.target_kind) return std::nullopt;
  return app_hint_for_kind(inputs.target_kind());
}

}  // namespace

// The first string is written for the prompts, the second is the short name in the trace. An
// unknown kind gives no hint, and the run goes on without one.
std::optional<LayoutAppHint> app_hint_for_kind(std::string_view kind_word) {
  if (kind_word == "email") return LayoutAppHint{"an email app (Mail, Outlook or Gmail)", "mail"};
  if (kind_word == "tasks") return LayoutAppHint{"a to-do or checklist app (Reminders, Things or Todoist)", "tasks"};
  if (kind_word == "chat") return LayoutAppHint{"a messaging app (Slack, Messages or Teams)", "chat"};
  if (kind_word == "notes") return LayoutAppHint{"a notes or document app (Notes, Obsidian or Word)", "notes"};
  return std::nullopt;
}

// Starts with the source as its text, so an early return at any point hands back the dictation as
// it was.
LayoutOutcome new_layout_outcome(std::string_view source, std::string_view reason) {
  return LayoutOutcome{.text = std::string(source), .reason = std::string(reason)};
}

// Accepts a classification only when the answer's text and its log-probabilities agree on one
// letter that leads alone. Missing, malformed or contradictory data gives a reason instead of a
// guess.
std::expected<LayoutClassification, LayoutReason> parse_layout_classification(const json::Value& answer) {
  auto refuse = [](std::string_view reason) { return std::unexpected(LayoutReason(reason)); };
  const json::Value* choice = first_choice(answer);
  const json::Value* finish = string_at(choice, "finish_reason");
  // "length" is normal here, because the request stops after one token.
  if (finish == nullptr || (*finish != "stop" && *finish != "length")) return refuse("invalid_classification");
  const json::Value* message = choice == nullptr ? nullptr : member_named(*choice, "message");
  const json::Value* content = message == nullptr ? nullptr : string_at(message, "content");
  const std::optional<char> letter = content ? class_letter(content->get<std::string>()) : std::nullopt;
  if (!letter) return refuse("invalid_classification");

  // `choice` cannot be null at this point: a letter was found through it.
  const json::Value* logprobs = member_named(*choice, "logprobs");
  const json::Value* entries = logprobs == nullptr ? nullptr : member_named(*logprobs, "content");
  if (entries == nullptr || !entries->is_array() || entries->size() != 1) return refuse("missing_logprobs");
  const json::Value& chosen = (*entries)[0];
  const json::Value* chosen_token = string_at(&chosen, "token");
  if (chosen_token == nullptr) return refuse("missing_logprobs");
  // Compared as letters, not as strings, so "B" as the content matches " B" as the token.
  if (class_letter(chosen_token->get<std::string>()) != letter) return refuse("invalid_classification");
  const json::Value* top = member_named(chosen, "top_logprobs");
  if (top == nullptr || !top->is_array() || top->empty()) return refuse("missing_logprobs");

  LayoutClassification classified{.layout_class = *letter};
  std::set<std::string> seen;
  double total = 0;
  for (const json::Value& entry : *top) {
    const json::Value* token = string_at(&entry, "token");
    const json::Value* logprob = member_named(entry, "logprob");
    if (token == nullptr || logprob == nullptr || !logprob->is_number()) return refuse("invalid_logprobs");
    const double value = logprob->get<double>();
    // A logarithm of a probability is never above 0; the finite test also refuses NaN and minus
    // infinity.
    if (!std::isfinite(value) || value > 0) return refuse("invalid_logprobs");
    // A token listed twice would be added twice to its letter, so duplicates refuse the answer.
    if (!seen.insert(token->get<std::string>()).second) return refuse("invalid_logprobs");
    const double probability = std::exp(value);
    if (auto entry_letter = class_letter(token->get<std::string>())) {
      // Variants of a letter add up: "B" at -0.7 (0.497) and " B" at -1.6 (0.202) give about 0.70,
      // which passes the 0.6 threshold although neither would alone.
      classified.class_probabilities[static_cast<std::size_t>(*entry_letter - 'A')] += probability;
    }
    total += probability;
  }
  const std::size_t chosen_index = static_cast<std::size_t>(*letter - 'A');
  const double chosen_sum = classified.class_probabilities[chosen_index];
  // The chosen token must itself be in the list, spelled exactly alike. A sum of 0 is possible
  // when a very negative logarithm underflows in exp.
  if (total > kProbabilityTotalLimit || !seen.contains(chosen_token->get<std::string>()) || chosen_sum == 0) {
    return refuse("invalid_logprobs");
  }
  std::size_t largest = 0;
  for (std::size_t k = 1; k < classified.class_probabilities.size(); ++k) {
    // On a tie the later letter wins, so a tie with a later letter already fails the next test;
    // the loop after it catches a tie with an earlier one. With A and B equal, a chosen A fails
    // there and a chosen B fails in the loop.
    if (classified.class_probabilities[k] >= classified.class_probabilities[largest]) largest = k;
  }
  if (largest != chosen_index) return refuse("ambiguous_classification");
  for (std::size_t k = 0; k < classified.class_probabilities.size(); ++k) {
    if (k != chosen_index && classified.class_probabilities[k] == chosen_sum) return refuse("ambiguous_classification");
  }
  return classified;
}

// Shared by both requests; the classification adds its log-probability fields to the result.
json::Record build_layout_request(std::string_view system_prompt, std::string_view source, std::uint64_t max_tokens) {
  json::Record body = json::Record::object();
  body["messages"] = json::Record::array({
      json::Record{{"role", "system"}, {"content", std::string(system_prompt)}},
      json::Record{{"role", "user"}, {"content", std::string(source)}},
  });
  body["temperature"] = 0;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  body["cache_prompt"] = false;
  // Reasoning output would use up the token allowance, and with a limit of one token it would take
  // the place of the class letter.
  body["chat_template_kwargs"] = json::Record{{"enable_thinking", false}};
  return body;
}

// The small cleanup model is excluded although it is a text model, and so is an id without a
// descriptor.
bool is_layout_model(std::string_view model_id) {
  return model_id != kSmallCleanupModelId && find_text_model_descriptor(model_id).has_value();
}

std::optional<std::string> pick_layout_model(const std::filesystem::path& models_folder, std::string_view cleanup_model,
                                             std::string_view notes_model) {
  // The cleanup model is preferred; the notes model is tried only when the first is unsuitable or
  // not installed. Suitability is tested first, which spares the digest wait for a model that
  // could not be used.
  for (std::string_view candidate : {cleanup_model, notes_model}) {
    if (is_layout_model(candidate) &&
        text_model_install_state(models_folder, candidate, WaitForDigest::Yes) == InstallCheck::Installed) {
      return std::string(candidate);
    }
  }
  return std::nullopt;
}

// True means the run is over and the reason is set; false leaves the outcome untouched and lets
// the run go on.
bool check_layout_preconditions(std::string_view source, CleanupMode mode, const LocalJobControl& job,
                                LayoutOutcome& outcome) {
  auto finish = [&outcome](std::string_view reason) {
    outcome.reason = std::string(reason);
    return true;
  };
  // Tested before the interruption, so a text kept as heard reports "as_heard" even after a
  // cancel.
  if (mode == CleanupMode::Original) return finish("as_heard");
  if (auto interrupted = layout_interrupt_code(job)) return finish(*interrupted);
  // The byte limit comes before the word reader, which bounds its work; exactly 12,000 bytes still
  // pass.
  if (source.size() > kLayoutSourceLimitBytes) return finish("input_limit");
  auto words = layout_words(source);
  if (!words) return finish(words.error());
  if (words->size() <= kShortTextWords) {
    // Short texts are put in class A by length alone, without a server or probabilities.
    outcome.layout_class = 'A';
    return finish("short_text");
  }
  return false;
}

LayoutOutcome run_smart_layout(const std::filesystem::path& models_folder, std::string_view source, CleanupMode mode,
                               std::string_view model_id, const std::shared_ptr<std::atomic<bool>>& cancel,
                               const std::shared_ptr<std::atomic<bool>>& stop, const std::optional<LayoutAppHint>& hint,
                               const LayoutRunSeams& seams) {
  // Every deadline of the run counts from this instant, so time spent on checks and on starting a
  // server is taken from the budget.
  const Instant t0 = now(seams.clock);
  LayoutOutcome outcome = new_layout_outcome(source, "model_error");
  // Every return goes through here. A reason that is not a finishing one restores the source text
  // and clears the flag, even if a layout had already been written.
  auto finished = [&outcome, source]() {
    if (!is_finishing_reason(outcome.reason)) {
      outcome.text = std::string(source);
      outcome.changed = false;
    }
    return outcome;
  };
  LocalJobControl job{
      .cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false),
      .deadline = JobDeadline{.clock = seams.clock, .at = t0 + seams.budget.value_or(kPreconditionBudget)},
      .stop = stop};
  // Repeats the checks for direct callers of this function, this time under a deadline.
  if (check_layout_preconditions(source, mode, job, outcome)) return finished();
  if (!is_layout_model(model_id)) {
    outcome.reason = "no_generation_model";
    return finished();
  }

  // Does not wait for another user of the runtime: a busy slot ends the run with the text kept.
  // The lock is then held until return, so nobody else can use the server between the requests and
  // the erasure.
  auto slot = try_lock_text_runtime();
  if (!slot) {
    outcome.reason = slot.error() == TryLockFailure::Busy ? "busy" : "model_error";
    return finished();
  }
  TextRuntimeSlot& place = **slot;
  auto budget = serve_and_budget(place, models_folder, model_id, t0, job, seams.budget);
  if (!budget) {
    outcome.reason = budget.error();
    return finished();
  }
  // Replaces the provisional deadline with the one for the server actually in the slot, still
  // counted from t0.
  job.deadline->at = t0 + *budget;

  if (!place) {
    outcome.reason = "model_error";
  } else if (auto interrupted = layout_interrupt_code(job)) {
    outcome.reason = *interrupted;
  } else {
    classify_and_lay_out(*place, source, job, hint, outcome);
  }

  // The dictated text must not stay in the server's cache: a slot that cannot be erased takes the
  // server down with it.
  if (seams.before_erasure) seams.before_erasure();
  (void)erase_only_llama_server_slot(place, job);
  // An interruption during the requests or the erasure overrides the reason, even "applied";
  // finished() then puts the source back, so a layout that comes too late is not delivered.
  if (auto interrupted = layout_interrupt_code(job)) outcome.reason = *interrupted;
  return finished();
}

void apply_layout_outcome(cleanup::CleanupDocument& document, const LayoutOutcome& outcome) {
  // Appends to what earlier steps recorded, for example
  // "layout_class=C;layout_applied=true;layout_reason=applied;layout_app_hint=mail".
  if (!document.outcome.empty()) document.outcome += ";";
  document.outcome += "layout_class=" + (outcome.layout_class ? std::string(1, *outcome.layout_class) : "none") +
                      ";layout_applied=" + (outcome.changed ? "true" : "false") + ";layout_reason=" + outcome.reason +
                      ";layout_app_hint=" + (outcome.app_hint ? outcome.app_hint->trace_name : "none");
  if (outcome.changed && outcome.text != document.text) {
    // Kept if an earlier step has already set it, so it still holds the text from before the first
    // model change.
    if (!document.pre_model_text) document.pre_model_text = document.text;
    document.text = outcome.text;
    document.publication_stage = "smart_layout";
    return;
  }
  // A stage set by an earlier step stays; only an applied layout overwrites it.
  if (!document.publication_stage) {
    document.publication_stage = outcome.reason == "as_heard" ? "as_heard" : "layout_skipped";
  }
  // The first guard reason wins; a layout that timed out after an earlier refusal does not replace
  // it.
  if (!outcome.changed && !document.guard_reason) document.guard_reason = "layout:" + outcome.reason;
}

void run_dictation_layout(const std::filesystem::path& models_folder, const cleanup::DictationStepInputs& inputs,
                          cleanup::CleanupDocument& document) {
  // With smart layout off the document is left untouched, without even a trace entry.
  if (!inputs.smart_layout) return;
  const std::string source = document.text;
  const bool as_heard = inputs.cleanup_mode == CleanupMode::Original;
  std::optional<std::string_view> early;
  if (inputs.incomplete) {
    // "as_heard" outranks both an incomplete recognition and a raised flag.
    early = as_heard ? "as_heard" : "incomplete_recognition";
  } else if (as_heard) {
    early = "as_heard";
  } else if (layout_flag_raised(inputs.cancel)) {
    early = "cancelled";
  } else if (layout_flag_raised(inputs.stop)) {
    early = "cleanup_stopped";
  }
  if (early) return apply_layout_outcome(document, new_layout_outcome(source, *early));

  LayoutOutcome outcome = new_layout_outcome(source, "model_error");
  // Carries no deadline, so only cancel and stop can interrupt the checks here; run_smart_layout
  // sets its own time limit.
  const LocalJobControl job{.cancel = inputs.cancel ? inputs.cancel : std::make_shared<std::atomic<bool>>(false),
                            .stop = inputs.stop};
  if (check_layout_preconditions(source, inputs.cleanup_mode, job, outcome)) {
    return apply_layout_outcome(document, outcome);
  }
  const std::optional<std::string> model = pick_layout_model(models_folder, inputs.cleanup_model, inputs.notes_model);
  if (!model) {
    outcome.reason = "model_unavailable";
    return apply_layout_outcome(document, outcome);
  }
  if (inputs.progress) inputs.progress("layout");
  // A missing callback counts as a refusal. Once it has agreed, the path below must reach
  // mark_inference_finished, so an early return added there would leave the inference open.
  if (!inputs.begin_inference || !inputs.begin_inference(*model, "dictation layout")) {
    outcome.reason = "model_busy";
    return apply_layout_outcome(document, outcome);
  }
  outcome = run_smart_layout(models_folder, source, inputs.cleanup_mode, *model, inputs.cancel, inputs.stop,
                             layout_app_hint(inputs));
  // The run may have replaced, stopped or failed to start a server, so the model is read back from
  // the slot instead of being assumed to be the one picked above.
  if (std::optional<std::string> served = served_text_model()) {
    mark_inference_started(*served);
  } else {
    forget_local_text_model();
  }
  apply_layout_outcome(document, outcome);
  mark_inference_finished();
}

}  // namespace murmlet::layout
