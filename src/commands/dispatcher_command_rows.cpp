// The commands whose whole behaviour lives in the command layer.
#include <optional>
#include <string>

#include "commands/command_table.h"
#include "commands/commands.h"
#include "commands/diagnostics_command.h"
#include "dictation/paste_permission.h"
#include "platform/settings_pane.h"
#include "shell/external_links.h"

namespace murmlet {

namespace {

Result<void> open_permission_settings(const CommandContext&, const std::string& kind) {
  std::string_view address;
  if (kind == "accessibility") {
    address = kAccessibilityPaneAddress;
  } else if (kind == "microphone") {
    address = kMicrophonePaneAddress;
  } else {
    return fail(std::string(kPermissionPaneUnavailable));
  }
  return open_settings_pane(address);
}

Result<std::optional<std::string>> onboarding_paste_permission(const CommandContext&) {
  return paste_permission_notice();
}

// Null while pasting is allowed, else the notice.
CommandOutput notice_output(const std::optional<std::string>& notice) {
  if (!notice) return NullOutput{};
  return record_output(json::Record(*notice));
}

// Both doors answer the report's text as one JSON string: the front end's result check takes a
// text, and the command-line tool prints what it receives.
Result<json::Record> get_diagnostics_body(const CommandContext& context) {
  json::Value text = MURMLET_TRY(diagnostics_result_to_json(get_diagnostics(*context.runtime)));
  return json::Record(std::move(text));
}

Result<void> open_legal_link_body(const CommandContext&, const std::string& url) { return open_legal_link(url); }

}  // namespace

std::vector<CommandRow> dispatcher_command_rows() {
  return {
      command_row<RunsOn::CallingThread>("open_permission_settings", TakesRuntime::No, arguments(text("kind")),
                                         open_permission_settings, no_result, {.front_end = 14}),
      command_row<RunsOn::CallingThread>("onboarding_paste_permission", TakesRuntime::No, no_arguments(),
                                         onboarding_paste_permission, notice_output, {.front_end = 5}),
      command_row<RunsOn::CallingThread>("get_diagnostics", TakesRuntime::Yes, no_arguments(), get_diagnostics_body,
                                         record_output, {.front_end = 55, .socket = 5}),
      command_row<RunsOn::BlockingPool>("open_legal_link", TakesRuntime::No, arguments(text("url")),
                                        open_legal_link_body, no_result, {.front_end = 57}),
  };
}

}  // namespace murmlet
