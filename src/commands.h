#pragma once
// The dispatcher of the front end's commands: the handler of page calls that the application
// run installs in the shell. It matches the command name against its table and runs the
// command; a name that is not in the table is not handled, and the shell answers the page
// "Command … not found".

#include "shell/app.h"

namespace murmlet {

shell::CommandHandling dispatch_ipc_command(const shell::App& app, const shell::CommandCall& call,
                                            shell::CallReply& reply);

}  // namespace murmlet
