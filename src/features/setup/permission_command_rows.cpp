// The permission commands, as both doors reach them. They take the application handle but not
// the Runtime: what they read is the platform's answer and the shell's windows.
#include <string>

#include "commands/command_table.h"
#include "features/setup/permission_helper.h"
#include "setup/permission_drag.h"
#include "setup/permission_status.h"

namespace murmlet {

namespace {

Result<PermissionStatus> permission_status_body(const CommandContext& context, const std::string& kind) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return permission_status(app, kind);
}

Result<PermissionStatus> permission_reset_body(const CommandContext& context, const std::string& kind) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return permission_reset(app, kind);
}

asio::awaitable<Result<PermissionStatus>> permission_assistant_body(CommandContext context, std::string kind,
                                                                    std::string action) {
  Result<shell::App> app = context.shell_app();
  if (!app) co_return std::unexpected(app.error());
  co_return co_await permission_assistant(*app, std::move(kind), std::move(action));
}

// The drag starts from the window whose page made the call, so only the front end has it.
Result<void> permission_drag_body(const CommandContext& context) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return permission_drag(app, context.window_label);
}

CommandOutput permission_status_output(const PermissionStatus& status) {
  return record_output(write_permission_status_json(status));
}

}  // namespace

std::vector<CommandRow> permission_command_rows() {
  return {
      command_row<RunsOn::CallingThread>("permission_status", TakesRuntime::No, arguments(text("kind")),
                                         permission_status_body, permission_status_output,
                                         {.front_end = 15, .socket = 51, .socket_args = "kind"}),
      command_row<RunsOn::BlockingPool>("permission_reset", TakesRuntime::No, arguments(text("kind")),
                                        permission_reset_body, permission_status_output,
                                        {.front_end = 16, .socket = 53, .socket_args = "kind"}),
      command_row<RunsOn::Task>("permission_assistant", TakesRuntime::No, arguments(text("kind"), text("action")),
                                permission_assistant_body, permission_status_output,
                                {.front_end = 17, .socket = 52, .socket_args = "kind, action"}),
      command_row<RunsOn::CallingThread>("permission_drag", TakesRuntime::No, no_arguments(), permission_drag_body,
                                         no_result, {.front_end = 18}),
  };
}

}  // namespace murmlet
