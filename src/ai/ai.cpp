/*
 * Turns a system and a user text into one chat-completions request and reduces the JSON answer to
 * plain text or a sentence saying why there is none. The ordinary path checks its input, reads the
 * key under the store lock, chooses a reasoning effort and output budget from the policy cache,
 * sends the request and then reads the answer. Transcription chunks arrive with a ready body and
 * share only the sending step. The proofreader path uses one client for an optional model-list
 * fetch and the chat request, and checks its run between steps so that a cancel, stop or deadline
 * takes precedence over a transport error.
 */
#include "ai/ai.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ai/openrouter_key.h"
#include "base/text_utf8.h"
#include "store/openrouter_model_id.h"

namespace murmlet {

namespace {

constexpr std::string_view kInvalidCompletionText = "OpenRouter returned an invalid completion.";
constexpr std::string_view kIncompleteText =
    "The model did not return a complete text response. Try again or choose another model.";
constexpr std::string_view kDeclinedText =
    "The model declined to produce text for this request. Try different text or another model.";
constexpr std::string_view kOutOfBudgetText =
    "The model used its output budget before finishing, possibly on reasoning. Try again or choose another model.";
constexpr std::string_view kEmptyOrOversizedText = "The model returned an empty or oversized text response.";

// Upper bound on what a model's own stated completion limit may add to a budget; a caller's larger
// output limit still overrides it.
constexpr std::uint32_t kMaxCompletionCap = 128'000;
constexpr std::uint32_t kUnknownCompletionCap = 32'768;

bool has_word(const std::vector<std::string>& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

// Converting a double outside the target range is undefined in C++, so both ends are tested before
// the cast. The negated comparisons also decide NaN: it fails `value < top` and becomes the
// maximum.
std::uint32_t saturate_u32(double value) {
  constexpr double top = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (!(value < top)) return std::numeric_limits<std::uint32_t>::max();
  if (!(value > 0)) return 0;
  return static_cast<std::uint32_t>(value);
}

// The default path: used without a usable recommendation. Whatever it picks runs with 8,192
// tokens, the amount a default reasoning effort is expected to need.
EffortChoice default_effort_choice(std::uint32_t output_limit, const std::optional<ModelReasoning>& reasoning) {
  // A model that does not reason by itself is left alone: no effort is sent and the caller's limit
  // stays the budget.
  if (!reasoning || (!reasoning->mandatory && !reasoning->default_enabled)) return {std::nullopt, output_limit};
  const std::vector<std::string>& supported = reasoning->supported_efforts;
  EffortChoice choice{std::nullopt, kMinReasoningBudget};
  // With no list to choose from, the model's default effort is passed on unchecked. It may be
  // absent; the body then has no `reasoning` member, but the larger budget still applies.
  if (supported.empty()) {
    choice.effort = reasoning->default_effort;
    return choice;
  }
  // The order is one of preference, not of strength: "low" comes before "minimal", and a list of
  // "high" and "medium" gives "medium".
  for (std::string_view preferred : {"low", "minimal", "medium", "high"}) {
    if (has_word(supported, preferred)) {
      choice.effort = std::string(preferred);
      return choice;
    }
  }
  // Reached only when the list has none of the four words above, for example "max" and "xhigh".
  // The model's default counts only if the list names it; otherwise the last entry is taken, which
  // exists because the empty list has already returned.
  if (reasoning->default_effort && has_word(supported, *reasoning->default_effort)) {
    choice.effort = reasoning->default_effort;
  } else {
    choice.effort = supported.back();
  }
  return choice;
}

// The budget of a recommended effort: enough that the answer keeps the caller's limit after the
// effort's share went to reasoning, within what the model can produce.
std::uint32_t recommended_effort_budget(std::uint32_t output_limit, const ModelReasoning& reasoning,
                                        std::string_view effort) {
  // Without reasoning nothing has to be shared, so the 8,192 floor is not applied either.
  if (effort == "none") return output_limit;
  const double share = reasoning_share(effort);
  // A stated model limit is cut to 128,000 and then raised to at least `output_limit`, so a small
  // stated limit never pushes the budget below what the caller asked for.
  const std::uint32_t cap = reasoning.max_completion_tokens
                                ? std::max(std::min(*reasoning.max_completion_tokens, kMaxCompletionCap), output_limit)
                                : kUnknownCompletionCap;
  // Exactly this order of operations: the worked budgets depend on its rounding.
  const double answer_share = std::max(1.0 - share, 0.05);
  // For an output limit of 4,000, "medium" gives 4,000 / 0.5 = 8,000, which the floor below lifts
  // to 8,192. With "high", 1.0 - 0.8 is slightly under 0.2 in binary, so the quotient lands just
  // above 20,000 and the ceiling makes it 20,001.
  const double wish = std::ceil(static_cast<double>(output_limit) / answer_share);
  // The cap is applied last and so beats the floor: a limit of 4,000 at "medium" on a model that
  // states 6,000 gets 6,000, not 8,192.
  return std::min(cap, std::max(saturate_u32(wish), kMinReasoningBudget));
}

// Keeps only the failure's text; callers of this module tell failures apart by their message.
Error as_error(OpenRouterFailure failure) { return Error{std::move(failure.text)}; }

std::string lossless_or_replaced(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
}

// Posts `body` to the chat-completions path with the key, on `client`.
Result<json::Value> post_chat(OpenRouterRun& run, OpenRouterClient& client, std::string_view key,
                              const json::Value& body, std::size_t cap_bytes) {
  // Serialised before the request is built, so a body that cannot be written fails without any
  // traffic.
  std::optional<std::string> text = json::write_compact(body);
  if (!text) return fail(std::string(kOpenRouterCannotPrepareText));
  OpenRouterRequest request = new_openrouter_request(client, platform::HttpMethod::post,
                                                     openrouter_api_address(*client.settings, kOpenRouterChatPath));
  add_openrouter_key(request, key);
  set_json_body(request, std::move(*text));
  auto answer = send_openrouter_request(run, request, cap_bytes);
  if (!answer) return std::unexpected(as_error(std::move(answer).error()));
  return std::move(*answer);
}

// Builds a client for this one request, with the time-out fixed at construction. The proofreader
// calls post_chat directly instead, because its two requests share a client.
Result<json::Value> send_with_timeout(OpenRouterRun& run, const OpenRouterSettings& settings, std::string_view key,
                                      const json::Value& body, std::chrono::milliseconds timeout) {
  OpenRouterClient client = MURMLET_TRY(build_openrouter_client(settings, timeout));
  return post_chat(run, client, key, body, settings.chat_cap_bytes);
}

}  // namespace

// The match is exact and case-sensitive. The cast relies on kReasoningEffortWords having the same
// order as the enum, so a new effort must go into both at the same position.
std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view word) {
  for (std::size_t index = 0; index < kReasoningEffortWords.size(); ++index) {
    if (kReasoningEffortWords[index] == word) return static_cast<ReasoningEffort>(index);
  }
  return std::nullopt;
}

std::string_view reasoning_effort_word(ReasoningEffort effort) {
  return kReasoningEffortWords[static_cast<std::size_t>(effort)];
}

// "max", "xhigh" and unknown words all fall through to 0.95, the most cautious estimate. It leaves
// about 0.05 for the answer, in line with the floor in recommended_effort_budget, so a budget
// grows to at most about twenty times the limit before the cap.
double reasoning_share(std::string_view word) {
  if (word == "none") return 0.0;
  if (word == "minimal") return 0.1;
  if (word == "low") return 0.2;
  if (word == "medium") return 0.5;
  if (word == "high") return 0.8;
  return 0.95;
}

bool effort_allowed(const ModelReasoning& reasoning, ReasoningEffort effort) {
  return !(reasoning.mandatory && effort == ReasoningEffort::none);
}

EffortChoice choose_reasoning_effort(std::uint32_t output_limit, const std::optional<ModelReasoning>& reasoning,
                                     const std::optional<std::string>& recommended) {
  // A recommended word outside the known seven counts as no recommendation and leads to the
  // default path.
  std::optional<ReasoningEffort> wanted = recommended ? parse_reasoning_effort(*recommended) : std::nullopt;
  if (!wanted) return default_effort_choice(output_limit, reasoning);
  // There is a recommendation but nothing known about the model's reasoning, so no effort is
  // named.
  if (!reasoning) return {std::nullopt, output_limit};

  std::optional<ReasoningEffort> chosen;
  if (reasoning->supported_efforts.empty()) {
    // An empty list means the supported words are unknown, so the recommendation is taken as it
    // is, except "none" where reasoning cannot be switched off.
    if (*wanted == ReasoningEffort::none && reasoning->mandatory) return default_effort_choice(output_limit, reasoning);
    chosen = wanted;
  } else {
    // Picks the supported word nearest in rank. For a wanted "medium" (3) with "high" (2) and
    // "low" (4) supported, both are one step away and the tie goes to "low".
    const int target = static_cast<int>(*wanted);
    // Starting at the largest int makes the first usable candidate win on distance alone. The tie
    // test, which dereferences `chosen`, can therefore only be reached once `chosen` is set.
    int best_distance = std::numeric_limits<int>::max();
    for (const std::string& word : reasoning->supported_efforts) {
      std::optional<ReasoningEffort> candidate = parse_reasoning_effort(word);
      // Unknown words have no rank to compare, and "none" is passed over when the model must
      // reason.
      if (!candidate || !effort_allowed(*reasoning, *candidate)) continue;
      const int distance = std::abs(static_cast<int>(*candidate) - target);
      // On a tie the lower effort (the larger index) wins.
      if (distance < best_distance || (distance == best_distance && *candidate > *chosen)) {
        best_distance = distance;
        chosen = candidate;
      }
    }
    // No listed word was usable, for example only "none" on a model with mandatory reasoning.
    if (!chosen) return default_effort_choice(output_limit, reasoning);
  }
  std::string_view word = reasoning_effort_word(*chosen);
  return {std::string(word), recommended_effort_budget(output_limit, *reasoning, word)};
}

json::Value build_chat_request_body(std::string_view model, std::string_view system, std::string_view user,
                                    std::uint32_t budget, const std::optional<std::string>& effort) {
  json::Value body = json::Value::object();
  body["max_tokens"] = budget;
  body["messages"] = json::Value::array({
      {{"content", lossless_or_replaced(system)}, {"role", "system"}},
      {{"content", lossless_or_replaced(user)}, {"role", "user"}},
  });
  body["model"] = lossless_or_replaced(model);
  body["provider"] = {{"data_collection", "deny"}};
  // The member is left out entirely without an effort, rather than sent as null.
  if (effort) body["reasoning"] = {{"effort", lossless_or_replaced(*effort)}};
  body["stream"] = false;
  return body;
}

json::Value prepare_chat_request(const DataStore& store, const OpenRouterSettings& settings, std::string_view model,
                                 std::string_view system, std::string_view user, std::uint32_t output_limit,
                                 const std::atomic<bool>& cancel, const WallClock& clock) {
  // A cancel seen by the refresh is seen again before the request itself.
  refresh_stale_model_policy(store, settings, cancel, clock);
  // Loaded after the refresh, so that a policy just fetched already shapes this request.
  std::optional<PolicyCache> cache = load_model_policy_cache(store);
  EffortChoice choice =
      choose_reasoning_effort(output_limit, model_reasoning_for(cache, model), recommended_effort_for(cache, model));
  return build_chat_request_body(model, system, user, choice.budget, choice.effort);
}

Result<json::Value> send_chat_request(OpenRouterRun& run, const OpenRouterSettings& settings, std::string_view key,
                                      const json::Value& body) {
  return send_with_timeout(run, settings, key, body, settings.chat_timeout);
}

Result<json::Value> run_chat_request(const OpenRouterSettings& settings, std::string_view key, const json::Value& body,
                                     const std::atomic<bool>& cancel) {
  return run_openrouter_operation<json::Value>(
      cancel, [&](OpenRouterRun& run) { return send_chat_request(run, settings, key, body); });
}

// The checks run from the outside in, and their order decides which sentence the user sees: the
// shape of the answer, reported errors, the finish reason, tool calls, and last the text itself.
Result<std::string> read_chat_answer(const json::Value& answer) {
  if (!answer.is_object()) return fail(std::string(kInvalidCompletionText));
  auto choices = answer.find("choices");
  // Tested before the `error` member, so an answer that holds only an error and no choices is
  // reported as invalid, not as incomplete.
  if (choices == answer.end() || !choices->is_array() || choices->size() != 1) {
    return fail(std::string(kInvalidCompletionText));
  }
  if (answer.contains("error")) return fail(std::string(kIncompleteText));

  const json::Value& choice = choices->front();
  if (!choice.is_object() || choice.contains("error")) return fail(std::string(kIncompleteText));
  auto finish_reason = choice.find("finish_reason");
  if (finish_reason == choice.end() || !finish_reason->is_string()) return fail(std::string(kIncompleteText));
  const std::string& reason = finish_reason->get_ref<const std::string&>();
  if (reason == "content_filter") return fail(std::string(kDeclinedText));
  if (reason == "length") return fail(std::string(kOutOfBudgetText));
  // Any other reason, such as "tool_calls", means that the text is not a finished answer.
  if (reason != "stop") return fail(std::string(kIncompleteText));

  // The pointers /message/tool_calls and /message/content resolve only through an object.
  const json::Value* message = nullptr;
  if (auto found = choice.find("message"); found != choice.end() && found->is_object()) message = &*found;
  if (message != nullptr) {
    auto tool_calls = message->find("tool_calls");
    // Null and an empty array both count as no tool calls; any other value makes the answer
    // unusable as plain text.
    if (tool_calls != message->end() && !tool_calls->is_null() && !(tool_calls->is_array() && tool_calls->empty())) {
      return fail(std::string(kIncompleteText));
    }
  }
  const json::Value* content = nullptr;
  if (message != nullptr) {
    if (auto found = message->find("content"); found != message->end()) content = &*found;
  }
  // A null content ends here too and is reported as an empty response.
  if (content == nullptr || !content->is_string()) return fail(std::string(kEmptyOrOversizedText));
  const std::string& text = content->get_ref<const std::string&>();
  // Measured in bytes before trimming, so surrounding white space counts towards the limit.
  if (text.size() > kMaxChatAnswerTextBytes) return fail(std::string(kEmptyOrOversizedText));
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return fail(std::string(kEmptyOrOversizedText));
  // `trimmed` is a view into `answer`, so the result must be a copy of its own.
  return std::string(trimmed);
}

Result<std::string> complete_with_openrouter(const DataStore& store, std::string_view model, std::string_view system,
                                             std::string_view user, std::uint32_t output_limit,
                                             const std::atomic<bool>& cancel) {
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  // Counts bytes, not characters, over both texts together; exactly 200,000 still passes.
  if (system.size() + user.size() > kMaxChatInputBytes) {
    return fail("The requested AI operation exceeds its text or output limit.");
  }
  if (model.empty()) return fail("Choose an OpenRouter model before using it.");
  if (!is_openrouter_model_id(model)) return fail("Choose a text model from the OpenRouter model list.");

  // Declared outside the block so that the key outlives the lock guard.
  std::string key;
  {
    // Held only while the key is read: never during network traffic.
    DataStoreGuard guard = MURMLET_TRY(lock_data_store(store));
    key = MURMLET_TRY(load_openrouter_key(store));
  }

  // One copy of the settings serves both the policy refresh and the chat request, so the two
  // cannot see different values.
  const OpenRouterSettings settings = openrouter_settings_slot().get();
  json::Value body = prepare_chat_request(store, settings, model, system, user, output_limit, cancel);
  json::Value answer = MURMLET_TRY(run_chat_request(settings, key, body, cancel));
  // An answer that arrives after a cancel is not used.
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  return read_chat_answer(answer);
}

Result<json::Value> transcribe_chunk_with_openrouter(std::string_view key, const json::Value& body,
                                                     const std::atomic<bool>& cancel) {
  const OpenRouterSettings settings = openrouter_settings_slot().get();
  return run_openrouter_operation<json::Value>(cancel, [&](OpenRouterRun& run) {
    return send_with_timeout(run, settings, key, body, settings.transcription_chunk_timeout);
  });
}

// ---- Proofreader request ----

bool proofreader_policy_missing(const PolicyCache& cache, std::string_view model) {
  return !cache.proofreader_models.contains(std::string(model));
}

std::optional<ProofreaderModelPolicy> take_proofreader_policy(std::map<std::string, ProofreaderModelPolicy>& table,
                                                              std::string_view model) {
  // The entry leaves the table with its policy, so a second call for the same model finds nothing.
  auto found = table.find(std::string(model));
  if (found == table.end()) return std::nullopt;
  ProofreaderModelPolicy policy = std::move(found->second);
  table.erase(found);
  return policy;
}

Result<json::Value> run_proofreader_request(OpenRouterRun& run, const OpenRouterSettings& settings,
                                            const ProofreaderRequest& request, const WallClock& clock) {
  const Instant deadline = run.deadline.value_or(Instant::max());
  // The time left is rounded up to whole milliseconds before the wake-up period is added: 1,500.2
  // ms left becomes 1,501 ms plus one period. Rounding down could let the client's time-out fire
  // too early.
  const Instant started = now(system_clock());
  // libcurl times the transfer on its own clock, which can run a little ahead of ours: its time-out
  // ends one wake-up past the deadline, so that when it fires our clock has reached the deadline
  // too and the caller hears the deadline, not a time-out. Until then the wake-up's check ends the
  // request at the deadline itself.
  const auto client_time_out = deadline > started
                                   ? std::chrono::ceil<std::chrono::milliseconds>(deadline - started) + run.wake_period
                                   : std::chrono::milliseconds(0);
  // One client serves both requests.
  OpenRouterClient client = MURMLET_TRY(build_openrouter_client(settings, client_time_out));

  const std::optional<PolicyCache>& cache = request.policy_cache;
  // The test for a missing cache comes first because the other two dereference it. A fresh cache
  // without this model also causes a fetch.
  const bool fetch_needed = !cache || is_model_policy_stale(*cache, unix_time_seconds(clock)) ||
                            proofreader_policy_missing(*cache, request.model);
  // Taken from the cache before the fetch, so that there is something to fall back on if the fetch
  // fails.
  std::optional<ProofreaderModelPolicy> policy = proofreader_policy_for(cache, request.model);

  if (fetch_needed) {
    OpenRouterRequest list_request = new_openrouter_request(client, platform::HttpMethod::get,
                                                            openrouter_api_address(settings, kOpenRouterModelsPath));
    // A failed fetch only leaves the cached policy in use.
    if (auto document = send_openrouter_request(run, list_request, settings.model_list_cap_bytes)) {
      std::map<std::string, ProofreaderModelPolicy> table = build_proofreader_model_table(*document);
      // After a successful fetch the new list decides alone: a model it does not contain ends up
      // without a policy, even if the cache had one.
      policy = take_proofreader_policy(table, request.model);
      // Checked before the cache is rewritten, so a run that has ended meanwhile leaves the stored
      // policy as it was.
      MURMLET_TRY_VOID(check_openrouter_run(run));
      refresh_model_policy(request.store, *document, clock);
    }
  }
  // The fetch's own error was dropped above. If its cause was a cancel, a stop or the deadline,
  // this check reports it before the chat request is prepared.
  MURMLET_TRY_VOID(check_openrouter_run(run));

  // Without a policy only the identifier can mark a training-tier model.
  const bool training = (policy && policy->training_required) || model_requires_training(request.model, json::Value());
  // Returned before the body is built, so the user's text is not sent without consent.
  if (training && !request.training_consent) return fail("training_consent_required");

  std::optional<std::string> effort;
  // The effort is named only when the model's policy lists "reasoning" among its parameters.
  // Unlike in the ordinary path, it does not change the budget, which stays at
  // kProofreaderOutputBudget.
  if (policy && has_word(policy->supported_parameters, "reasoning")) effort = "low";
  json::Value body =
      build_chat_request_body(request.model, request.system, request.user, kProofreaderOutputBudget, effort);
  body["temperature"] = 0;
  // Replaces the "deny" set by build_chat_request_body. This is reached only with consent, because
  // a training model without it has returned above.
  if (training) body["provider"]["data_collection"] = "allow";

  MURMLET_TRY_VOID(check_openrouter_run(run));
  // The result is held, not unwrapped with MURMLET_TRY, so that the run check below can put its
  // own reason ahead of a transport error.
  Result<json::Value> answer = post_chat(run, client, request.key, body, settings.chat_cap_bytes);
  // Past the deadline, the deadline is the reason, whether the client timed out or an answer came
  // in the wake-up after it.
  MURMLET_TRY_VOID(check_openrouter_run(run));
  return answer;
}

Result<json::Value> complete_with_openrouter_blocking(const std::atomic<bool>& cancel, const std::atomic<bool>& stop,
                                                      Instant deadline, const ProofreaderRequest& request) {
  MURMLET_TRY_VOID(check_stop_and_deadline(cancel, stop, deadline));
  Result<OpenRouterRun> run = start_openrouter_run(cancel, kProofreaderWakePeriod);
  if (!run) {
    // The cancel sentence is passed on unchanged; any other failure to start becomes one machine
    // code for the proofreader.
    if (run.error().message == kAiCancelledText) return std::unexpected(std::move(run).error());
    return fail("connection_unavailable");
  }
  // The run keeps a pointer to the caller's flag, which must outlive it. Flag and deadline are
  // attached only after the start, so the check below catches a stop or deadline that came during
  // it.
  run->stop = &stop;
  run->deadline = deadline;
  MURMLET_TRY_VOID(check_openrouter_run(*run));
  return run_proofreader_request(*run, openrouter_settings_slot().get(), request);
}

}  // namespace murmlet
