#include "commands.h"

namespace murmlet {

shell::CommandHandling dispatch_ipc_command(const shell::App&, const shell::CommandCall&, shell::CallReply&) {
  // The command table is empty in this build, so every name is one the table does not hold.
  return shell::CommandHandling::NotHandled;
}

}  // namespace murmlet
