#pragma once
// The one way the cloud AI service talks to OpenRouter (and to the maker's recommendations feed).
//
// Each operation runs on the calling thread with its own transfer machinery and its own client:
// nothing is pooled, cached or retried between operations. A cancel flag set by the operation's
// owner is seen at the next wake-up, at most one wake period later, and abandons the request in
// flight. Every failure is one short sentence for the user.
//
//   auto answer = run_openrouter_operation<json::Value>(*cancel, [&](OpenRouterRun& run) -> Result<json::Value> {
//     auto client = MURMLET_TRY(build_openrouter_client(settings, settings.models_timeout));
//     OpenRouterRequest request = new_openrouter_request(client, platform::HttpMethod::get,
//                                                        openrouter_api_address(settings, kOpenRouterModelsPath));
//     auto sent = send_openrouter_request(run, request, settings.model_list_cap_bytes);
//     if (!sent) return fail(sent.error().text);
//     return std::move(*sent);
//   });

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ai_cancel.h"
#include "base/clock.h"
#include "base/process_slot.h"
#include "base/result.h"
#include "json/json.h"
#include "platform/http_client.h"

namespace murmlet {

inline constexpr std::string_view kOpenRouterCannotPrepareText = "Cannot prepare the OpenRouter connection.";
inline constexpr std::string_view kOpenRouterTimedOutText = "OpenRouter timed out. Try again.";

inline constexpr std::string_view kOpenRouterChatPath = "/api/v1/chat/completions";
inline constexpr std::string_view kOpenRouterModelsPath = "/api/v1/models";
inline constexpr std::string_view kOpenRouterZdrEndpointsPath = "/api/v1/endpoints/zdr";
inline constexpr std::string_view kOpenRouterAuthKeysPath = "/api/v1/auth/keys";

// Where the cloud service's requests go, and their time-outs and answer caps. The defaults are
// the program's; tests point the addresses at their own server and shrink the time-outs.
struct OpenRouterSettings {
  std::string api_base = "https://openrouter.ai";
  std::string web_origin = default_openrouter_web_origin();  // sign-in page and privacy page
  std::string sign_in_path = "/auth";
  std::string privacy_address = default_openrouter_privacy_address();
  // The maker's web site: sent as HTTP-Referer, and home of the sign-in relay page and the
  // recommendations feed.
  std::string maker_origin = default_maker_web_origin();
  std::string sign_in_relay_path = "/connect/openrouter";
  std::string recommendations_path = "/recommendations.json";

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds chat_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds transcription_chunk_timeout{std::chrono::seconds(180)};
  std::chrono::milliseconds policy_models_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds catalog_models_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds recommendations_timeout{std::chrono::seconds(8)};
  std::chrono::milliseconds sign_in_exchange_max_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds model_endpoints_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds zdr_endpoints_timeout{std::chrono::seconds(10)};

  std::size_t chat_cap_bytes = 524'288;
  std::size_t model_list_cap_bytes = 8'388'608;
  std::size_t recommendations_cap_bytes = 65'536;
  std::size_t sign_in_exchange_cap_bytes = 16'384;
  std::size_t model_endpoints_cap_bytes = 262'144;
  std::size_t zdr_endpoints_cap_bytes = 8'388'608;

  // For tests only: a certificate authority to trust instead of the system's, and
  // "host:port:address:port" entries sending the configured hosts to 127.0.0.1. Certificate and
  // host-name verification stay on either way.
  std::string certificate_authority_file;
  std::vector<std::string> connect_overrides;

  static std::string default_openrouter_web_origin();
  static std::string default_openrouter_privacy_address();
  static std::string default_maker_web_origin();
};

// What the commands reach OpenRouter with: the real service unless a test host put settings
// pointing at a fake in their place before serving calls.
ProcessSlot<OpenRouterSettings>& openrouter_settings_slot();

// `api_base` joined with one of the fixed paths above (or a path built from them).
std::string openrouter_api_address(const OpenRouterSettings& settings, std::string_view path);
std::string openrouter_sign_in_page_address(const OpenRouterSettings& settings);
std::string maker_sign_in_relay_address(const OpenRouterSettings& settings);
std::string model_recommendations_address(const OpenRouterSettings& settings);

// ensure_not_cancelled (base/ai_cancel.h) is the cancel check of every call here.

// In order: the cancel flag (its sentence), the stop flag ("stopped"), the deadline reached or
// passed on `clock` ("deadline_exceeded"). The codes are read by the proofreader, not shown.
Result<void> check_stop_and_deadline(const std::atomic<bool>& cancel, const std::atomic<bool>& stop, Instant deadline,
                                     const Clock& clock = system_clock());

inline constexpr std::chrono::milliseconds kOpenRouterWakePeriod{100};
inline constexpr std::chrono::milliseconds kProofreaderWakePeriod{20};

// One operation's transfer machinery on the calling thread, and the flag it checks at every
// wake-up. Made by run_openrouter_operation; not shared with another operation.
struct OpenRouterRun {
  platform::HttpDrive drive;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds wake_period = kOpenRouterWakePeriod;
  // The proofreader's runs also end at its stop flag and its deadline on the steady clock.
  const std::atomic<bool>* stop = nullptr;
  std::optional<Instant> deadline;
};

// The checks a run makes at every wake-up: ensure_not_cancelled, and for a run with a stop
// flag and a deadline check_stop_and_deadline.
Result<void> check_openrouter_run(const OpenRouterRun& run);

// Checks the flag, then makes the operation's transfer machinery ("Cannot start the OpenRouter
// connection." when it cannot be made).
Result<OpenRouterRun> start_openrouter_run(const std::atomic<bool>& cancel, std::chrono::milliseconds wake_period);

// Runs `operation` with a fresh OpenRouterRun; the run ends with it.
template <class T, class Operation>
Result<T> run_openrouter_operation(const std::atomic<bool>& cancel, Operation&& operation,
                                   std::chrono::milliseconds wake_period = kOpenRouterWakePeriod) {
  Result<OpenRouterRun> run = start_openrouter_run(cancel, wake_period);
  if (!run) return std::unexpected(std::move(run).error());
  return std::forward<Operation>(operation)(*run);
}

struct OpenRouterClient {
  platform::HttpClient http;
  const OpenRouterSettings* settings = nullptr;  // outlives the client
};

// HTTPS only, no redirects, no decompression, 10 s to connect, `total_timeout` for the whole
// exchange, user agent "Murmlet". "Cannot prepare the OpenRouter connection." on failure.
Result<OpenRouterClient> build_openrouter_client(const OpenRouterSettings& settings,
                                                 std::chrono::milliseconds total_timeout);

enum class OpenRouterAttribution { included, omitted };

struct OpenRouterRequest {
  OpenRouterClient* client = nullptr;
  platform::HttpSendRequest http;
};

// A request carrying the attribution headers unless `attribution` omits them (the
// recommendations feed).
OpenRouterRequest new_openrouter_request(OpenRouterClient& client, platform::HttpMethod method, std::string address,
                                         OpenRouterAttribution attribution = OpenRouterAttribution::included);

// Only the chat-completions requests carry the key.
void add_openrouter_key(OpenRouterRequest& request, std::string_view key);
void set_json_body(OpenRouterRequest& request, std::string body);

struct OpenRouterFailure {
  std::string text;
  std::optional<int> status;  // present when an error status decided the text
};

// Sends the request and reads the answer under `cap_bytes`: the parsed JSON value of a 2xx
// answer, or the failure's sentence.
std::expected<json::Value, OpenRouterFailure> send_openrouter_request(OpenRouterRun& run, OpenRouterRequest& request,
                                                                      std::size_t cap_bytes);

// The refusal of an account whose privacy settings block a training-tier model; the proofreader
// recognises it as a whole.
std::string openrouter_training_blocked_text(const OpenRouterSettings& settings);

// The sentence for an error status and the first bytes of its body.
std::string openrouter_status_text(int status, std::string_view kept_body, const OpenRouterSettings& settings);

inline constexpr std::size_t kKeptErrorBodyBytes = 8'192;

}  // namespace murmlet
