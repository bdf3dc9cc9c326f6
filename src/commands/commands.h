#pragma once
// The front end's door onto the command table: the handler of page calls that the application
// run installs in the shell. It matches the command name exactly against its hundred names and
// runs the command's row; a name that is not one of them, or whose row is not in this build yet,
// is not handled, and the shell answers the page "Command … not found".

#include <span>
#include <string_view>

#include "shell/app.h"

namespace murmlet {

shell::CommandHandling dispatch_ipc_command(const shell::App& app, const shell::CommandCall& call,
                                            shell::CallReply& reply);

// Every command name the front end may send, in the table's order (100 names).
std::span<const std::string_view> ipc_command_names();

// Whether `command` is one of the hundred and its row is in the command table of this build.
bool has_ipc_route(std::string_view command);

// The pane addresses of `open_permission_settings`.
inline constexpr std::string_view kAccessibilityPaneAddress =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view kMicrophonePaneAddress =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

}  // namespace murmlet
