// The settings save, as both doors reach it.
#include "app/runtime.h"
#include "commands/command_table.h"
#include "features/settings/settings_command.h"

namespace murmlet {

namespace {

// An error from fetching the shell app is returned before save_settings takes any lock, so nothing
// has changed by then.
Result<AppState> save_settings_body(const CommandContext& context, Settings settings) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return save_settings(context.runtime, app, std::move(settings));
}

}  // namespace

// Saving holds the settings locks through model checks and file writes, so this row runs on the
// blocking pool.
std::vector<CommandRow> settings_command_rows() {
  return {
      command_row<RunsOn::BlockingPool>("save_settings", TakesRuntime::Yes,
                                        arguments(required("settings", deserialize_settings)), save_settings_body,
                                        snapshot_output, {.front_end = 53, .socket = 4, .socket_args = "settings"}),
  };
}

}  // namespace murmlet
