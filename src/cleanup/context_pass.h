#pragma once
// The model pass of the daily profiles: the local text model rewrites the transcript chunk by
// chunk, each chunk shown with read-only context from its neighbours, and only what the
// validators accept, and the guards at the chunk edges let through, is applied, once, at the end.
// The pass holds the text-runtime slot for its whole run and never fails: every failure becomes
// the returned document's outcome.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cleanup/cleanup_document.h"
#include "cleanup/cleanup_engine.h"
#include "cleanup/cleanup_rules.h"
#include "store/settings.h"
#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

// The name and the instruction of a mode in the chunk's user message.
std::string_view context_mode_name(CleanupMode mode);
std::string_view context_mode_instruction(CleanupMode mode);

// The user message of a chunk: the bare chunk when it has no context on either side, else the
// template with the owned span and both contexts (one of them possibly empty).
std::string build_context_user_message(CleanupMode mode, std::string_view chunk, std::string_view left,
                                       std::string_view right);

// What the budget is chosen from. The token counts are absent when the server could not count.
struct ContextBudgetInputs {
  std::size_t text_bytes = 0;
  std::size_t prompt_bytes = 0;
  std::optional<std::size_t> text_tokens;
  std::optional<std::size_t> prompt_tokens;
  std::span<const VocabularyRule> vocabulary_rules;
};

// The chunk target and the context the planner gets, sized so that the system prompt, a chunk,
// its context and its reply fit the server's 4,096-token context.
struct ContextBudget {
  std::size_t chunk_bytes = 0;
  std::size_t context_bytes = 0;
  friend bool operator==(const ContextBudget&, const ContextBudget&) = default;
};

// By tokens when both counts are known and leave room, else by bytes (one token per byte).
ContextBudget choose_context_budget(const ContextBudgetInputs& inputs);

CleanupDocument run_context_cleanup_pass(const std::filesystem::path& folder, std::string_view model_id,
                                         std::string_view system_prompt, CleanupMode mode, CleanupDocument document,
                                         std::span<const VocabularyRule> vocabulary_rules, CleanupPassFlags flags,
                                         const LocalJobControl& job);

}  // namespace murmlet::cleanup
