#include "commands/cli_dispatch.h"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "commands/cli_server.h"
#include "commands/command_table.h"
#include "meetings/operations.h"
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

namespace {

// The meeting jobs whose detached answer waits until their operation has begun: a follower such
// as `murmlet-cli meetings wait` then reads the job's own status, and a job refused before it
// began (no audio, another operation running) is answered with its error.
bool answers_once_operation_begun(std::string_view command) {
  return command == "transcribe_meeting" || command == "clean_meeting" || command == "generate_notes";
}

// What the detached task leaves for the request that started it. `error` is written before
// `ended` is set and read only after it is seen set.
struct DetachedOutcome {
  std::atomic<bool> ended = false;
  std::optional<Error> error;
};

}  // namespace

Result<void> start_detached_cli_request(const CliApp& app, std::string command, json::Value args,
                                        const SpawnDetached& spawn) {
  std::shared_ptr<Runtime> runtime = app.managed_runtime ? app.managed_runtime() : nullptr;
  // Before start-up has registered the runtime the command could only fail: say why now rather
  // than answer a start that never happens.
  if (!runtime) return fail(std::string(kStillStartingMessage));

  std::optional<std::string> meeting_id;
  if (answers_once_operation_begun(command) && args.is_object() && args.contains("id") && args["id"].is_string()) {
    meeting_id = args["id"].get<std::string>();
  }
  std::shared_ptr<MeetingOperationBegins> begins = runtime->meetings.begins;
  // The wait below must not keep the runtime alive past a quit.
  runtime.reset();
  const std::uint64_t seen = meeting_id ? meeting_operation_begin_count(*begins, *meeting_id) : 0;
  auto outcome = std::make_shared<DetachedOutcome>();

  MURMLET_TRY_VOID(spawn([app, command, args = std::move(args), begins, outcome] {
    auto result = dispatch_cli_request_for_reply(app, command, args);
    // The log keeps a trace of every detached outcome, also of one whose error was answered.
    std::fprintf(stderr, "Murmlet: detached %s %s\n", command.c_str(),
                 result ? "finished" : ("failed: " + result.error().message).c_str());
    if (!result) outcome->error = std::move(result.error());
    outcome->ended.store(true, std::memory_order_release);
    wake_meeting_operation_waiters(*begins);
  }));
  if (!meeting_id) return ok();

  OperationBeginWait waited = wait_for_meeting_operation_begin(
      *begins, *meeting_id, seen, [&outcome] { return outcome->ended.load(std::memory_order_acquire); }, system_clock(),
      kDetachedBeginLimit);
  if (waited == OperationBeginWait::StoppedWaiting && outcome->error) return std::unexpected(*outcome->error);
  return ok();
}

}  // namespace murmlet
