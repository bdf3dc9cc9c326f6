#pragma once
// The control socket's request dispatcher: the allow-list of the commands it serves, drawn from
// the command table's rows and its names not yet routed, and the routing of each to its row.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "commands/cli_server.h"
#include "json/json.h"
#include "shell/app.h"
#include "shell/events.h"

namespace murmlet {

struct Runtime;

struct CliCommandSpec {
  std::string_view command;
  std::string_view args;  // argument keys joined by ", "; "?" marks one that may be left out
};

// The 85 commands the socket serves, in their fixed order, with their argument texts.
std::span<const CliCommandSpec> cli_command_specs();
bool is_cli_command(std::string_view command);

// What the dispatcher reaches of the running application.
struct CliApp {
  // The runtime once start-up has registered it; null before.
  std::function<std::shared_ptr<Runtime>()> managed_runtime;
  shell::EventSink events;
  // Starts the quit sequence on its own and returns at once.
  std::function<void(std::shared_ptr<Runtime>)> start_quit_task;
  // The application, for commands that change windows or start background work; none where
  // the dispatcher runs without a shell.
  std::optional<shell::App> shell_app;
};

// One request: the command's result as a JSON value (objects with sorted keys), or its error.
Result<json::Value> dispatch_cli_request(const CliApp& app, std::string_view command, const json::Value& args);
// The same result as the reply line carries it: a snapshot's value form is written as text
// directly, byte for byte what the value above would give.
Result<CliResult> dispatch_cli_request_for_reply(const CliApp& app, std::string_view command, const json::Value& args);

// Runs a detached task, on the blocking pool in the application.
using SpawnDetached = std::function<Result<void>(std::move_only_function<void()> task)>;

// How long a detached meeting job's answer waits for its operation to begin.
inline constexpr std::chrono::seconds kDetachedBeginLimit{30};

// Starts a detached request on `spawn`; the request then runs to its end on its own, its outcome
// going to the log. Fails at once before start-up has registered the runtime. A detached
// `transcribe_meeting`, `clean_meeting` or `generate_notes` returns once its meeting operation
// has begun, or with the request's error when it ended before (at most kDetachedBeginLimit).
Result<void> start_detached_cli_request(const CliApp& app, std::string command, json::Value args,
                                        const SpawnDetached& spawn);

// Whether an allow-listed command has its command function in this build.
bool has_cli_route(std::string_view command);

}  // namespace murmlet
