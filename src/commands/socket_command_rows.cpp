// The commands only the control socket serves: its own greeting and list, the application
// snapshot and the quit a script asks for.
#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/cli_server.h"
#include "commands/command_table.h"
#include "platform/process.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {

namespace {

// Reads no application state: the values are two build constants and the process id.
Result<json::Record> answer_ping(const CommandContext&) {
  json::Record answer = json::Record::object();
  answer["version"] = MURMLET_VERSION;
  answer["protocol"] = kCliProtocolVersion;
  answer["pid"] = platform::current_process_id();
  return answer;
}

// Walks cli_command_specs in its own order, so the caller sees the commands as that table lists
// them; an empty table would give an empty array.
Result<json::Record> list_socket_commands(const CommandContext&) {
  json::Record rows = json::Record::array();
  for (const CliCommandSpec& command : cli_command_specs()) {
    json::Record row = json::Record::object();
    row["command"] = command.command;
    row["args"] = command.args;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Builds a new snapshot at each call, and a failure to build it becomes the reply's failure.
Result<AppState> socket_state(const CommandContext& context) {
  return build_app_snapshot(snapshot_sources(*context.runtime));
}

Result<json::Record> quit_on_request(const CommandContext& context) {
  // Recorded before the quit starts, so that the event does not depend on how far the shutdown
  // gets.
  record_recognition_event("cli-quit-requested", "", platform::current_process_id(), 0, 0, 0);
  context.start_quit(context.runtime);
  // Made once start_quit has returned; it confirms the request, not a finished shutdown.
  json::Record answer = json::Record::object();
  answer["quitting"] = true;
  return answer;
}

}  // namespace

// Each row has a socket place and no front-end place. The number is the command's position in the
// socket's fixed list, so a row may move within this vector but must keep its number.
std::vector<CommandRow> socket_command_rows() {
  return {
      command_row<RunsOn::CallingThread>("ping", TakesRuntime::Yes, no_arguments(), answer_ping, record_output,
                                         {.socket = 0}),
      command_row<RunsOn::CallingThread>("commands", TakesRuntime::Yes, no_arguments(), list_socket_commands,
                                         record_output, {.socket = 1}),
      command_row<RunsOn::CallingThread>("get_state", TakesRuntime::Yes, no_arguments(), socket_state, snapshot_output,
                                         {.socket = 2}),
      command_row<RunsOn::CallingThread>("quit_app", TakesRuntime::Yes, no_arguments(), quit_on_request, record_output,
                                         {.socket = 84}),
  };
}

}  // namespace murmlet
