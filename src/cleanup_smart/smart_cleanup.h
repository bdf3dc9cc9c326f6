#pragma once
// The model pass of the small DuzuvuVira cleanup model: the whole punctuated text goes to the
// local server with a fixed instruction prompt, and the model's rewrite replaces it only when the
// smart guards accept it. The pass never fails outward: every problem becomes the guard code that
// names it in the returned document, and the text stays as it was.

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/cleanup_engine.h"
#include "cleanup/model_pass.h"
#include "cleanup_smart/smart_guards.h"
#include "json/json.h"
#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

inline constexpr std::string_view kSmartCleanupProfile = "smart-v1";
inline constexpr std::string_view kSmartCleanupOrigin = "smart_cleanup_guarded";
inline constexpr std::string_view kSmartCleanupStage = "smart_cleanup";
inline constexpr std::string_view kSmartDeadlineOutcome = "safe_formatting_deadline";

// The context the request must fit, and what of it stays unused.
inline constexpr std::size_t kSmartContextTokens = 4'096;
inline constexpr std::size_t kSmartContextReserveTokens = 512;

// The pass over `document` (the engine's, after the punctuation pass) with the engine's shared
// flags and a deadline 3 seconds after it begins on `clock`; the lock wait and a cold server start
// live inside that deadline.
CleanupDocument run_smart_cleanup(const std::filesystem::path& model_root, CleanupDocument document, CleanupMode mode,
                                  std::span<const VocabularyRule> rules, const SharedFlag& cancel,
                                  const SharedFlag& stop, Clock clock = system_clock());

// The number of tokens the server counts in `text` (POST /tokenize; an empty array counts 0).
std::expected<std::size_t, SmartGuardCode> count_smart_tokens(const LocalTextServer& server, const LocalJobControl& job,
                                                              std::string_view text);

// {"messages":[system, user], "temperature":0 (an integer), "max_tokens", "stream":false,
// "cache_prompt":false, "chat_template_kwargs":{"enable_thinking":false}}.
json::Record build_smart_request_body(std::string_view text, std::size_t max_tokens);

}  // namespace murmlet::cleanup
