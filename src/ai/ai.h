#pragma once
// Cloud chat completions: a system text and a user text to an OpenRouter model, one plain-text
// answer back. The request always forbids providers that collect data; for reasoning models it
// names an effort and scales the output budget by the share of it the effort is expected to
// spend on reasoning, both read from the model policy cache.
//
// Also here: the request of the meeting transcription for one audio chunk, and the
// proofreader's own blocking entry, which honours a stop flag and a deadline besides the cancel
// flag and answers those cases with machine codes.
//
//   auto text = complete_with_openrouter(store, "openai/gpt-6-luna", system, user, 4'000, *cancel);
//   if (!text) show(text.error().message);

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_catalog.h"
#include "ai/openrouter_client.h"
#include "base/clock.h"
#include "base/result.h"
#include "json/json.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::size_t kMaxChatInputBytes = 200'000;
inline constexpr std::size_t kMaxChatAnswerTextBytes = 65'536;
inline constexpr std::uint32_t kMinReasoningBudget = 8'192;
inline constexpr std::uint32_t kProofreaderOutputBudget = 8'192;

// The effort words in the service's order, strongest first; the index is the distance measure
// of the effort choice.
enum class ReasoningEffort : std::uint8_t { max = 0, xhigh = 1, high = 2, medium = 3, low = 4, minimal = 5, none = 6 };

inline constexpr std::array<std::string_view, 7> kReasoningEffortWords = {"max", "xhigh",   "high", "medium",
                                                                          "low", "minimal", "none"};

std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view word);
std::string_view reasoning_effort_word(ReasoningEffort effort);

// The share of the output budget a word is expected to spend on reasoning: "none" 0, "minimal"
// 0.1, "low" 0.2, "medium" 0.5, anything else 0.95.
double reasoning_share(std::string_view word);

// False only for "none" on a model whose reasoning cannot be switched off.
bool effort_allowed(const ModelReasoning& reasoning, ReasoningEffort effort);

struct EffortChoice {
  std::optional<std::string> effort;  // absent: the body has no `reasoning` member
  std::uint32_t budget = 0;           // `max_tokens`

  friend bool operator==(const EffortChoice&, const EffortChoice&) = default;
};

// The effort and output budget for a caller's `output_limit`: the recommended word matched to
// what the model supports, else the model's default path (see the .cpp for the two paths).
EffortChoice choose_reasoning_effort(std::uint32_t output_limit, const std::optional<ModelReasoning>& reasoning,
                                     const std::optional<std::string>& recommended);

// The chat-completions body; a generic value, so its members come out in byte order of their
// names: max_tokens, messages, model, provider (data_collection "deny"), reasoning (only with an
// effort), stream (false). Text that is not valid UTF-8 is sent with U+FFFD in its place.
json::Value build_chat_request_body(std::string_view model, std::string_view system, std::string_view user,
                                    std::uint32_t budget, const std::optional<std::string>& effort);

// Refreshes a missing or stale policy cache (its failures never reach the caller), then builds
// the body with the effort the cache and the recommendations give. Never fails.
json::Value prepare_chat_request(const DataStore& store, const OpenRouterSettings& settings, std::string_view model,
                                 std::string_view system, std::string_view user, std::uint32_t output_limit,
                                 const std::atomic<bool>& cancel, const WallClock& clock = system_wall_clock());

// The request task: POST /api/v1/chat/completions with the key, 120 s in all, at most 512 KiB.
Result<json::Value> send_chat_request(OpenRouterRun& run, const OpenRouterSettings& settings, std::string_view key,
                                      const json::Value& body);
// send_chat_request on its own run with the 100 ms wake-up.
Result<json::Value> run_chat_request(const OpenRouterSettings& settings, std::string_view key, const json::Value& body,
                                     const std::atomic<bool>& cancel);

// The single choice's text, trimmed of Unicode white space, or the sentence saying why the
// answer is not one.
Result<std::string> read_chat_answer(const json::Value& answer);

// One completion with the settings of openrouter_settings_slot(): limits and model id first,
// then the key under the data-store lock (released before any traffic), the request, and a
// last look at the cancel flag, which discards an answer that came after it.
Result<std::string> complete_with_openrouter(const DataStore& store, std::string_view model, std::string_view system,
                                             std::string_view user, std::uint32_t output_limit,
                                             const std::atomic<bool>& cancel);

// The meeting transcription's request for one audio chunk with the body it built: 180 s in all,
// at most 512 KiB, on its own run with the 100 ms wake-up. The caller reads the answer.
Result<json::Value> transcribe_chunk_with_openrouter(std::string_view key, const json::Value& body,
                                                     const std::atomic<bool>& cancel);

// ---- Proofreader request ----

// What the proofreader prepares; it has loaded the key and the cache and tested the model id.
struct ProofreaderRequest {
  DataStore store;  // for rewriting the policy cache after a model-list fetch
  std::string key;
  std::string model;
  std::string system;
  std::string user;
  std::optional<PolicyCache> policy_cache;
  bool training_consent = false;  // the user allowed this training-tier model for proofreading
};

// The answer JSON of the chat request (checked by the proofreader), or "stopped",
// "deadline_exceeded", "connection_unavailable", "training_consent_required", "AI operation
// cancelled." or a sentence of the client. Blocks the calling thread; a set flag or the
// deadline is seen within 20 ms. Uses the settings of openrouter_settings_slot().
Result<json::Value> complete_with_openrouter_blocking(const std::atomic<bool>& cancel, const std::atomic<bool>& stop,
                                                      Instant deadline, const ProofreaderRequest& request);

// The work on a run that carries the flags and the deadline: one client, whose time-out is the
// time left, for an optional model-list fetch and the chat request.
Result<json::Value> run_proofreader_request(OpenRouterRun& run, const OpenRouterSettings& settings,
                                            const ProofreaderRequest& request,
                                            const WallClock& clock = system_wall_clock());

// Whether the cache's proofreader table has no entry for the model.
bool proofreader_policy_missing(const PolicyCache& cache, std::string_view model);
// The model's entry moved out of a freshly built table, or none.
std::optional<ProofreaderModelPolicy> take_proofreader_policy(std::map<std::string, ProofreaderModelPolicy>& table,
                                                              std::string_view model);

}  // namespace murmlet
