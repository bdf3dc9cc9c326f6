#include "commands/cli_dispatch.h"

#include <fmt/format.h>
#include <future>
#include <vector>

#include "app/app_snapshot.h"
#include "commands/cli_server.h"
#include "commands/command_table.h"
#include "shell/async_runtime.h"

namespace murmlet {

namespace {

// A command's result before it becomes a value or a reply: the application snapshot stays a
// record until then, as its value form is written straight into the reply's text.
using SocketOutput = std::variant<json::Value, AppState>;

const CommandRow* socket_row(std::string_view command) {
  const DoorEntry* entry = find_socket_entry(command);
  return entry == nullptr ? nullptr : entry->row;
}

asio::awaitable<void> run_task_row(BodyTask task, CommandContext context,
                                   std::shared_ptr<std::promise<Result<CommandOutput>>> answer) {
  Result<CommandOutput> outcome = co_await task(std::move(context));
  answer->set_value(std::move(outcome));
}

// Requests are served on the blocking pool, so waiting here for the task holds up no task.
Result<CommandOutput> await_task_row(BodyTask task, CommandContext context) {
  shell::App app = MURMLET_TRY(context.shell_app());
  auto answer = std::make_shared<std::promise<Result<CommandOutput>>>();
  std::future<Result<CommandOutput>> outcome = answer->get_future();
  shell::spawn_task(app, run_task_row(std::move(task), std::move(context), std::move(answer)));
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    // The run ended before the task could finish; its frame went without an answer.
    return fail("The application is shutting down.");
  }
}

// The socket's door onto a row: the arguments in the socket's wording, the body (here, as the
// request already runs on the blocking pool, or as its task), the result as a value or snapshot.
Result<SocketOutput> run_row(const CommandRow& row, const CliApp& app, std::shared_ptr<Runtime> runtime,
                             std::string_view command, const json::Value& args) {
  BoundBody bound = MURMLET_TRY(row.bind(CommandArguments{CommandDoor::ControlSocket, command, args}));
  CommandContext context{
      .runtime = std::move(runtime), .events = app.events, .app = app.shell_app, .start_quit = app.start_quit_task};
  CommandOutput output = MURMLET_TRY(std::visit(
      [&](auto& body) -> Result<CommandOutput> {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, BodyNow>) {
          return body(context);
        } else {
          return await_task_row(std::move(body), std::move(context));
        }
      },
      bound));
  if (AppState* snapshot = std::get_if<AppState>(&output)) return std::move(*snapshot);
  return output_value(std::move(output));
}

Error unknown_command(std::string_view command) {
  return Error{fmt::format("Unknown command `{}`. Run `murmlet-cli commands` for the list.", command)};
}

}  // namespace

std::span<const CliCommandSpec> cli_command_specs() {
  static const std::vector<CliCommandSpec> specs = [] {
    std::vector<CliCommandSpec> listed;
    for (const DoorEntry& entry : socket_entries()) listed.push_back({entry.name, entry.socket_args});
    return listed;
  }();
  return specs;
}

bool is_cli_command(std::string_view command) { return find_socket_entry(command) != nullptr; }

bool has_cli_route(std::string_view command) { return socket_row(command) != nullptr; }

namespace {

Result<SocketOutput> run_cli_request(const CliApp& app, std::string_view command, const json::Value& args) {
  std::shared_ptr<Runtime> runtime = app.managed_runtime ? app.managed_runtime() : nullptr;
  if (!runtime) return fail(std::string(kStillStartingMessage));
  // A name outside the allow-list, and an allow-listed command whose row this build does not
  // have yet, answer alike; neither ever reaches a stand-in.
  const CommandRow* row = socket_row(command);
  if (row == nullptr) return std::unexpected(unknown_command(command));
  return run_row(*row, app, std::move(runtime), command, args);
}

}  // namespace

Result<json::Value> dispatch_cli_request(const CliApp& app, std::string_view command, const json::Value& args) {
  SocketOutput output = MURMLET_TRY(run_cli_request(app, command, args));
  if (AppState* snapshot = std::get_if<AppState>(&output)) return app_snapshot_to_value(std::move(*snapshot));
  return std::get<json::Value>(std::move(output));
}

Result<CliResult> dispatch_cli_request_for_reply(const CliApp& app, std::string_view command, const json::Value& args) {
  SocketOutput output = MURMLET_TRY(run_cli_request(app, command, args));
  if (AppState* snapshot = std::get_if<AppState>(&output)) {
    std::string text;
    if (!write_app_snapshot_value_json(*snapshot, text)) return WrittenResult{std::nullopt};
    return WrittenResult{std::move(text)};
  }
  return std::get<json::Value>(std::move(output));
}

}  // namespace murmlet
