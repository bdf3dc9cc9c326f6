#pragma once
// The OpenRouter sign-in: the browser opens OpenRouter's sign-in page with a PKCE challenge
// (method S256), OpenRouter sends the browser to the maker's relay page, the relay forwards it to
// a listener on 127.0.0.1 with a one-time code, and the code and the verifier are exchanged for
// the connection key, which goes to the keychain. Nothing of an attempt outlives it but the key.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_catalog.h"
#include "ai/ai_operations.h"
#include "ai/ai_settings.h"
#include "ai/openrouter_client.h"
#include "base/clock.h"
#include "base/result.h"
#include "json/json.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::string_view kSignInInterruptedText = "OpenRouter sign-in was interrupted.";
inline constexpr std::string_view kCatalogInterruptedText = "The model catalog request was interrupted.";
inline constexpr std::string_view kModelListInterruptedText = "The model list request was interrupted.";
inline constexpr std::string_view kModelCheckInterruptedText = "The model check was interrupted.";

// Where and how long a sign-in waits. The defaults are the program's; tests shorten the times
// and move a manual clock.
struct SignInOptions {
  OpenRouterSettings settings;
  Clock clock = system_clock();
  Duration deadline_after = std::chrono::seconds(180);
  // The longest one connection may take to send its request.
  Duration request_window = std::chrono::seconds(2);
};

// The fresh values of one attempt.
struct SignInSecrets {
  std::string code_verifier;  // 64 lower-case hexadecimal digits
  std::string state;          // the port in 4 hexadecimal digits, then 64 more
};

// Two random version-4 UUIDs for the verifier, two more after the port for the state.
Result<SignInSecrets> make_sign_in_secrets(std::uint16_t port);

// base64url without padding of SHA-256 of the verifier: 43 characters.
std::string pkce_challenge(std::string_view code_verifier);

// The relay address (`port`, `state`) and the sign-in address that carries it in `callback_url`,
// with `code_challenge` and `code_challenge_method`; "Cannot prepare OpenRouter sign-in." when a
// configured page does not parse.
Result<std::string> build_sign_in_address(const OpenRouterSettings& settings, std::uint16_t port,
                                          std::string_view state, std::string_view challenge);

// https, the OpenRouter host (that of the API base address), the path exactly /auth.
bool is_valid_sign_in_address(std::string_view address, const OpenRouterSettings& settings);

// The code of a callback request that passes every check, in order; nothing for a rejected one.
std::optional<std::string> read_sign_in_callback(std::string_view request, std::uint16_t port, std::string_view state);

// The listener's two answers, byte for byte.
std::string sign_in_accepted_answer();
std::string sign_in_rejected_answer();

// Waits on the listener until a callback passes its checks (its code), the deadline passes or
// the flag is set. Rejected requests get the 400 page and the wait goes on. Connections are read
// side by side, each until its request is complete or `options.request_window` has passed, so
// that silent local peers do not hold the browser's callback back.
Result<std::string> await_sign_in_callback(const platform::UniqueFd& listener, std::uint16_t port,
                                           std::string_view state, const std::atomic<bool>& cancel, Instant deadline,
                                           const SignInOptions& options);

// POST /api/v1/auth/keys without a key: at most `remaining` (and 30 s) in all, 16 KiB of answer.
Result<json::Value> exchange_sign_in_code(const std::atomic<bool>& cancel, Duration remaining, std::string_view code,
                                          std::string_view code_verifier, const OpenRouterSettings& settings);

// From the code on: "OpenRouter sign-in timed out. Connect again." once the deadline has passed,
// else the exchange, the check of the key, the save and the refreshed view.
Result<AiSettingsView> complete_sign_in(const DataStore& store, const std::atomic<bool>& cancel, std::string_view code,
                                        std::string_view code_verifier, Instant deadline, const SignInOptions& options);

// The whole attempt; releases the guard's slot when it ends, whatever the result.
Result<AiSettingsView> run_openrouter_sign_in(const DataStore& store, AiOperationGuard guard,
                                              const SignInOptions& options);

// The command: refuses while a sign-in runs, else signs in with the program's settings.
Result<AiSettingsView> connect_openrouter(const DataStore& store);

// With the program's OpenRouter settings.
Result<std::vector<AiModelRecord>> list_ai_catalog(const DataStore& store);
Result<std::vector<AiModelRecord>> list_ai_models(const DataStore& store);
Result<ModelCheck> check_ai_model(std::string_view model);

}  // namespace murmlet
