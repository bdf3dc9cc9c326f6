// The cloud AI commands, as both doors reach them.
#include "ai/ai_operations.h"
#include "commands/command_table.h"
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

Result<void> open_openrouter_privacy_body(const CommandContext&) { return open_openrouter_privacy(); }

}  // namespace

std::vector<CommandRow> ai_command_rows() {
  return {
      command_row<RunsOn::CallingThread>("cancel_ai_connect", TakesRuntime::No, no_arguments(), cancel_ai_connect,
                                         no_result),
      command_row<RunsOn::CallingThread>("cancel_vocabulary_suggestions", TakesRuntime::No, no_arguments(),
                                         cancel_vocabulary_suggestions, no_result),
      command_row<RunsOn::BlockingPool>("open_openrouter_privacy", TakesRuntime::No, no_arguments(),
                                        open_openrouter_privacy_body, no_result),
  };
}

}  // namespace murmlet
