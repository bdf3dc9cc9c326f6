// The cloud AI commands, as both doors reach them.
#include "ai/ai_commands.h"
#include "ai/ai_operations.h"
#include "ai/ai_settings.h"
#include "ai/openrouter_key.h"
#include "ai/vocabulary_review.h"
#include "app/runtime.h"
#include "commands/command_table.h"
#include "dictation/dictation_state.h"
#include "dictation/vocabulary_suggestions.h"
#include "shell/external_links.h"

namespace murmlet {

namespace {

// Only a flag is raised, so a cancel never waits behind the work it cancels; nothing running
// is no failure.
Result<void> cancel_ai_connect(const CommandContext&) {
  cancel_running_ai_operation(sign_in_cancel_slot());
  return ok();
}

Result<void> cancel_vocabulary_suggestions(const CommandContext&) {
  cancel_running_ai_operation(vocabulary_review_cancel_slot());
  return ok();
}

Result<AiSettingsView> get_ai_settings_body(const CommandContext& context) {
  return get_ai_settings(context.runtime->store);
}

Result<AiSettingsView> save_ai_settings_body(const CommandContext& context, const AiSettings& settings) {
  return save_ai_settings(context.runtime->store, settings);
}

// The sign-in waits for the browser for up to three minutes, so it runs on the blocking pool.
Result<AiSettingsView> connect_openrouter_body(const CommandContext& context) {
  return connect_openrouter(context.runtime->store);
}

Result<AiSettingsView> disconnect_openrouter_body(const CommandContext& context) {
  return disconnect_openrouter(context.runtime->store);
}

// The model list and the endpoint lists come from the network, so these run on the blocking pool.
Result<std::vector<AiModelRecord>> list_ai_catalog_body(const CommandContext& context) {
  return list_ai_catalog(context.runtime->store);
}

Result<std::vector<AiModelRecord>> list_ai_models_body(const CommandContext& context) {
  return list_ai_models(context.runtime->store);
}

Result<ModelCheck> check_ai_model_body(const CommandContext&, const std::string& model) {
  return check_ai_model(model);
}

CommandOutput ai_model_records_output(const std::vector<AiModelRecord>& records) {
  return record_output(ai_model_records_json(records));
}

CommandOutput model_check_output(const ModelCheck& check) { return record_output(model_check_json(check)); }

CommandOutput ai_settings_view_output(const AiSettingsView& view) {
  return record_output(ai_settings_view_record(view));
}

Result<void> open_openrouter_privacy_body(const CommandContext&) { return open_openrouter_privacy(); }

// The review reads dictations while none is being made: the recording state is read and the
// slot taken under one hold of the application-state lock, so a start that follows sees the
// slot filled and cancels it. The review itself runs on this blocking-pool thread.
Result<std::vector<VocabularySuggestion>> suggest_vocabulary_body(const CommandContext& context) {
  Runtime& runtime = *context.runtime;
  std::optional<AiOperationGuard> guard;
  {
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    if (state->meeting_recording || is_busy_dictation_state(state->state)) {
      return fail(std::string(kReviewBusyText));
    }
    guard.emplace(MURMLET_TRY(begin_exclusive_ai_operation(vocabulary_review_cancel_slot())));
  }
  try {
    return run_vocabulary_review(runtime.store, std::move(*guard));
  } catch (...) {
    // The slot was released while the review unwound.
    return fail(std::string(kReviewInterruptedText));
  }
}

CommandOutput vocabulary_suggestions_output(const std::vector<VocabularySuggestion>& suggestions) {
  return record_output(vocabulary_suggestions_json(suggestions));
}

}  // namespace

std::vector<CommandRow> ai_command_rows() {
  return {
      // The keychain blocks, so these run on the blocking pool.
      command_row<RunsOn::BlockingPool>("get_ai_settings", TakesRuntime::Yes, no_arguments(), get_ai_settings_body,
                                        ai_settings_view_output, {.front_end = 41, .socket = 69}),
      command_row<RunsOn::BlockingPool>(
          "save_ai_settings", TakesRuntime::Yes, arguments(required("settings", decode_ai_settings)),
          save_ai_settings_body, ai_settings_view_output, {.front_end = 42, .socket = 70, .socket_args = "settings"}),
      command_row<RunsOn::BlockingPool>("disconnect_openrouter", TakesRuntime::Yes, no_arguments(),
                                        disconnect_openrouter_body, ai_settings_view_output,
                                        {.front_end = 45, .socket = 74}),
      command_row<RunsOn::BlockingPool>("connect_openrouter", TakesRuntime::Yes, no_arguments(),
                                        connect_openrouter_body, ai_settings_view_output,
                                        {.front_end = 43, .socket = 71}),
      command_row<RunsOn::CallingThread>("cancel_ai_connect", TakesRuntime::No, no_arguments(), cancel_ai_connect,
                                         no_result, {.front_end = 44, .socket = 72}),
      // The model calls take seconds to minutes, so the review runs on the blocking pool.
      command_row<RunsOn::BlockingPool>("suggest_vocabulary", TakesRuntime::Yes, no_arguments(),
                                        suggest_vocabulary_body, vocabulary_suggestions_output,
                                        {.front_end = 50, .socket = 78}),
      command_row<RunsOn::CallingThread>("cancel_vocabulary_suggestions", TakesRuntime::No, no_arguments(),
                                         cancel_vocabulary_suggestions, no_result, {.front_end = 51, .socket = 79}),
      command_row<RunsOn::BlockingPool>("list_ai_catalog", TakesRuntime::Yes, no_arguments(), list_ai_catalog_body,
                                        ai_model_records_output, {.front_end = 47, .socket = 76}),
      command_row<RunsOn::BlockingPool>("list_ai_models", TakesRuntime::Yes, no_arguments(), list_ai_models_body,
                                        ai_model_records_output, {.front_end = 48, .socket = 75}),
      command_row<RunsOn::BlockingPool>("check_ai_model", TakesRuntime::No, arguments(text("model")),
                                        check_ai_model_body, model_check_output,
                                        {.front_end = 49, .socket = 77, .socket_args = "model"}),
      command_row<RunsOn::BlockingPool>("open_openrouter_privacy", TakesRuntime::No, no_arguments(),
                                        open_openrouter_privacy_body, no_result, {.front_end = 46, .socket = 73}),
  };
}

}  // namespace murmlet
