#include "commands/commands.h"

#include <utility>
#include <vector>

#include "commands/command_arms.h"
#include "commands/command_table.h"

namespace murmlet {

namespace {

// The front end's names in their list's order, drawn once from the table.
const std::vector<std::string_view>& front_end_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> listed;
    for (const DoorEntry& entry : front_end_entries()) listed.push_back(entry.name);
    return listed;
  }();
  return names;
}

// The front end's door onto a row: the managed Runtime first when the row takes it, then the
// arguments in the front end's wording, then the body where the row runs it; results go out as
// compact text in record order.
Result<CommandContext> front_end_context(const shell::App& app, const shell::CommandCall& call, const CommandRow& row) {
  CommandContext context{.events = shell::event_sink(app), .app = app, .window_label = call.window_label};
  if (row.takes_runtime == TakesRuntime::Yes) context.runtime = MURMLET_TRY(ipc::managed_runtime(app, call));
  return context;
}

Result<std::string> run_now(const CommandRow& row, const shell::App& app, const shell::CommandCall& call) {
  CommandContext context = MURMLET_TRY(front_end_context(app, call, row));
  BoundBody bound = MURMLET_TRY(row.bind(CommandArguments{CommandDoor::FrontEnd, call.command, call.args}));
  CommandOutput output = MURMLET_TRY(std::get<BodyNow>(bound)(context));
  return output_text(std::move(output));
}

asio::awaitable<Result<std::string>> run_task(const CommandRow& row, shell::App app, shell::CommandCall call) {
  Result<CommandContext> context = front_end_context(app, call, row);
  if (!context) co_return std::unexpected(context.error());
  Result<BoundBody> bound = row.bind(CommandArguments{CommandDoor::FrontEnd, call.command, call.args});
  if (!bound) co_return std::unexpected(bound.error());
  Result<CommandOutput> output = co_await std::get<BodyTask>(*bound)(std::move(*context));
  if (!output) co_return std::unexpected(output.error());
  co_return output_text(std::move(*output));
}

// A row is served when the name is one of the hundred and its command function exists; never a
// stand-in.
const CommandRow* front_end_row(std::string_view command) {
  const DoorEntry* entry = find_front_end_entry(command);
  return entry == nullptr ? nullptr : entry->row;
}

}  // namespace

std::span<const std::string_view> ipc_command_names() { return front_end_names(); }

bool has_ipc_route(std::string_view command) { return front_end_row(command) != nullptr; }

shell::CommandHandling dispatch_ipc_command(const shell::App& app, const shell::CommandCall& call,
                                            shell::CallReply& reply) {
  // Exact lookup of the name before anything of the call is read: same length, same bytes.
  const CommandRow* row = front_end_row(call.command);
  if (row == nullptr) return shell::CommandHandling::NotHandled;
  switch (row->runs) {
    case RunsOn::CallingThread:
      ipc::answer_now(app, call, reply, [row](const shell::App& app, const shell::CommandCall& call) {
        return run_now(*row, app, call);
      });
      break;
    case RunsOn::BlockingPool:
      ipc::answer_from_pool(app, call, reply, [row](const shell::App& app, const shell::CommandCall& call) {
        return run_now(*row, app, call);
      });
      break;
    case RunsOn::Task:
      ipc::answer_from_task(app, call, reply, [row](shell::App app, shell::CommandCall call) {
        return run_task(*row, std::move(app), std::move(call));
      });
      break;
  }
  return shell::CommandHandling::Handled;
}

}  // namespace murmlet
