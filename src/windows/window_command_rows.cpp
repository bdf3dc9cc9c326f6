// The window commands, as both doors reach them.
#include "commands/command_table.h"
#include "windows/overlay_window.h"

namespace murmlet {

namespace {

// Dragging across monitors is not offered here: the answer is the refusal for the calling window.
Result<void> drag_screen_tab_body(const CommandContext& context) {
  shell::App app = MURMLET_TRY(context.shell_app());
  return std::unexpected(drag_screen_tab(app, context.window_label));
}

}  // namespace

std::vector<CommandRow> window_command_rows() {
  return {
      command_row<RunsOn::BlockingPool>("drag_screen_tab", TakesRuntime::No, no_arguments(), drag_screen_tab_body,
                                        no_result),
  };
}

}  // namespace murmlet
