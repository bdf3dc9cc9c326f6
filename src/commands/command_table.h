#pragma once
// The one command table. A row is a command as both doors reach it, the front end
// (dispatch_ipc_command) and the control socket (dispatch_cli_request): its name, the doors that
// serve it, the reader of its arguments, where it runs, its body and the writer of its result.
// Each subsystem adds its rows from a file beside its code; the doors' name lists are drawn from
// the rows, and the doors only word what differs between them (an argument failure, key order,
// number form).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "base/result.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "shell/app.h"
#include "shell/events.h"

namespace murmlet {

struct Runtime;

enum class CommandDoor { FrontEnd, ControlSocket };

// Where a row's body runs: on the thread that delivered the call, on the blocking pool, or as a
// task of the async runtime that awaits its work.
enum class RunsOn { CallingThread, BlockingPool, Task };

// Whether the body takes the shared Runtime. The front end fails a call that needs it before
// set-up has registered it; the socket serves nothing before then.
enum class TakesRuntime { Yes, No };

// The arguments of one call as its door received them; only an object holds arguments.
struct CommandArguments {
  CommandDoor door = CommandDoor::FrontEnd;
  std::string_view command;
  const json::Value& payload;
};

// What a body reaches of the running application.
struct CommandContext {
  std::shared_ptr<Runtime> runtime;  // set whenever the row takes the Runtime
  shell::EventSink events;
  // None where the socket is served without a shell; a task row always has it.
  std::optional<shell::App> app;
  std::string window_label;  // the calling window of a front-end call; empty on the socket
  // Starts the quit sequence on its own and returns at once; set by the socket, whose quit_app
  // asks for it, and empty at the front end.
  std::function<void(std::shared_ptr<Runtime>)> start_quit;

  // The application, or "Murmlet is still starting. Try again in a moment." without a shell.
  Result<shell::App> shell_app() const;
};

inline constexpr std::string_view kStillStartingMessage = "Murmlet is still starting. Try again in a moment.";

// A result ready for either door. A record keeps its members in the order its writer added
// them: the front end sends that compact text, the socket a value whose keys are sorted. The
// application snapshot has a writer per door, as the socket widens its floats.
struct NullOutput {};
struct RecordOutput {
  json::Record record;
  // The answer when a text in the record is not valid UTF-8.
  std::string_view unwritable = "The result could not be written as JSON.";
};
using CommandOutput = std::variant<NullOutput, RecordOutput, AppState>;

Result<std::string> output_text(CommandOutput output);
Result<json::Value> output_value(CommandOutput output);

// ---- Arguments --------------------------------------------------------------------------

// The payload member under `key`; null when absent or when the payload is not an object.
const json::Value* argument_member(const CommandArguments& args, std::string_view key);

// An argument that could not be read, in the door's wording: the front end's
// "invalid args `{key}` for command `{command}`: {inner}", the socket's "Argument `{key}`: {inner}".
Error argument_failure(const CommandArguments& args, std::string_view key, const json::DecodeError& error);
// The front end's text for a required argument that is absent or null.
Error missing_key_failure(const CommandArguments& args, std::string_view key);

template <class Decode>
using decoded_type = typename std::invoke_result_t<Decode&, const json::Value&>::value_type;

// A required argument. An absent or null one is the front end's missing-key failure; the socket
// reads it as null, so there the decoder's own message for null says what was expected.
template <class Decode>
Result<decoded_type<Decode>> required_argument(const CommandArguments& args, std::string_view key, Decode decode) {
  static const json::Value null_value;
  const json::Value* member = argument_member(args, key);
  if (member == nullptr || member->is_null()) {
    if (args.door == CommandDoor::FrontEnd) return std::unexpected(missing_key_failure(args, key));
    member = &null_value;
  }
  auto decoded = decode(*member);
  if (!decoded) return std::unexpected(argument_failure(args, key, decoded.error()));
  return std::move(*decoded);
}

// An optional argument: absent or null is none.
template <class Decode>
Result<std::optional<decoded_type<Decode>>> optional_argument(const CommandArguments& args, std::string_view key,
                                                              Decode decode) {
  const json::Value* member = argument_member(args, key);
  if (member == nullptr || member->is_null()) return std::nullopt;
  auto decoded = decode(*member);
  if (!decoded) return std::unexpected(argument_failure(args, key, decoded.error()));
  return std::optional(std::move(*decoded));
}

// Readers of one argument, for the rows' argument lists.
template <class Decode>
auto required(std::string_view key, Decode decode) {
  return [key, decode](const CommandArguments& args) { return required_argument(args, key, decode); };
}
template <class Decode>
auto optional(std::string_view key, Decode decode) {
  return [key, decode](const CommandArguments& args) { return optional_argument(args, key, decode); };
}
inline auto text(std::string_view key) { return required(key, json::decode_string); }
inline auto optional_text(std::string_view key) { return optional(key, json::decode_string); }
inline auto flag(std::string_view key) { return required(key, json::decode_bool); }
inline auto optional_flag(std::string_view key) { return optional(key, json::decode_bool); }
inline auto unsigned_integer(std::string_view key) { return required(key, json::decode_integer<std::uint64_t>); }
inline auto optional_unsigned_integer(std::string_view key) {
  return optional(key, json::decode_integer<std::uint64_t>);
}
inline auto texts(std::string_view key) { return required(key, json::decode_strings); }

template <class Read>
using read_type = typename std::invoke_result_t<Read&, const CommandArguments&>::value_type;

namespace command_detail {
template <class First, class... Rest>
Result<std::tuple<read_type<First>, read_type<Rest>...>> read_in_order(const CommandArguments& args, const First& first,
                                                                       const Rest&... rest) {
  auto value = first(args);
  if (!value) return std::unexpected(value.error());
  if constexpr (sizeof...(Rest) == 0) {
    return std::tuple<read_type<First>>(std::move(*value));
  } else {
    auto others = read_in_order(args, rest...);
    if (!others) return std::unexpected(others.error());
    return std::tuple_cat(std::tuple<read_type<First>>(std::move(*value)), std::move(*others));
  }
}
}  // namespace command_detail

// The argument reader of a row: reads in the order given; the first failure ends the call
// before its body runs.
template <class... Readers>
auto arguments(Readers... readers) {
  return [readers...](const CommandArguments& args) -> Result<std::tuple<read_type<Readers>...>> {
    if constexpr (sizeof...(Readers) == 0) {
      return std::tuple<>();
    } else {
      return command_detail::read_in_order(args, readers...);
    }
  };
}
inline auto no_arguments() { return arguments(); }

// ---- Results ----------------------------------------------------------------------------

// The writer of a row whose body answers nothing.
struct NoResult {};
inline constexpr NoResult no_result;

inline CommandOutput snapshot_output(AppState snapshot) { return CommandOutput(std::move(snapshot)); }
inline CommandOutput record_output(json::Record record) { return RecordOutput{std::move(record)}; }

// A list of records, each by `to_record`.
template <class ToRecord>
auto list_output(ToRecord to_record) {
  return [to_record](const auto& items) -> CommandOutput {
    json::Record list = json::Record::array();
    for (const auto& item : items) list.push_back(to_record(item));
    return RecordOutput{std::move(list)};
  };
}

// ---- Doors -------------------------------------------------------------------------------

// A command's place in each door's list, counted from 0. Both lists have a fixed, published
// order (the socket's `commands` prints its list as it stands), so a row says where it stands
// rather than where its file happens to add it; kNotServed where the door does not serve it.
inline constexpr int kNotServed = -1;
struct CommandDoors {
  int front_end = kNotServed;
  int socket = kNotServed;
  // The socket's argument keys joined by ", "; "?" marks one that may be left out.
  std::string_view socket_args = "";
  // The name the socket's clients use where it differs from the row's.
  std::string_view socket_name = "";
};

// ---- Rows -------------------------------------------------------------------------------

// A row's body with its arguments read, ready to run in the row's place.
using BodyNow = std::function<Result<CommandOutput>(const CommandContext&)>;
using BodyTask = std::function<asio::awaitable<Result<CommandOutput>>(CommandContext)>;
using BoundBody = std::variant<BodyNow, BodyTask>;

struct CommandRow {
  std::string_view name;
  CommandDoors doors;
  TakesRuntime takes_runtime = TakesRuntime::Yes;
  RunsOn runs = RunsOn::CallingThread;
  // Reads the arguments and binds them, with the result writer, to the body.
  std::function<Result<BoundBody>(const CommandArguments&)> bind;
};

namespace command_detail {

template <class T>
struct awaited {
  static constexpr bool is_awaitable = false;
};
template <class T>
struct awaited<asio::awaitable<T>> {
  static constexpr bool is_awaitable = true;
  using type = T;
};

template <class Body, class Arguments>
struct body_answer;
template <class Body, class... Values>
struct body_answer<Body, std::tuple<Values...>> {
  using type = std::invoke_result_t<Body&, CommandContext, Values...>;
};

template <class Write, class Value>
Result<CommandOutput> write_result(const Write& write, Result<Value> result) {
  if (!result) return std::unexpected(result.error());
  if constexpr (std::is_void_v<Value>) {
    static_assert(std::is_same_v<Write, NoResult>, "a body that answers nothing has no result writer");
    return CommandOutput(NullOutput{});
  } else {
    return CommandOutput(write(std::move(*result)));
  }
}

template <class Body, class Write, class Arguments>
asio::awaitable<Result<CommandOutput>> run_task_body(Body body, Write write, CommandContext context, Arguments values) {
  auto work = std::apply([&](auto&... value) { return body(std::move(context), std::move(value)...); }, values);
  co_return write_result(write, co_await std::move(work));
}

}  // namespace command_detail

// A row. `read` is an arguments(...) list; `body` takes the context and the arguments in their
// order and gives Result<R>, or for a task row an asio::awaitable of it (taking the context and
// the arguments by value); `write` turns R into a CommandOutput, or is no_result where R is void;
// `doors` says which doors serve the row and where it stands in their lists.
template <RunsOn Runs, class Read, class Body, class Write>
CommandRow command_row(std::string_view name, TakesRuntime takes_runtime, Read read, Body body, Write write,
                       CommandDoors doors) {
  using Arguments = read_type<Read>;
  using Answer = typename command_detail::body_answer<Body, Arguments>::type;
  static_assert(command_detail::awaited<Answer>::is_awaitable == (Runs == RunsOn::Task),
                "a task row's body is a coroutine, and only a task row's");
  return CommandRow{
      .name = name,
      .doors = doors,
      .takes_runtime = takes_runtime,
      .runs = Runs,
      .bind = [read, body, write](const CommandArguments& args) -> Result<BoundBody> {
        Result<Arguments> values = read(args);
        if (!values) return std::unexpected(values.error());
        if constexpr (Runs == RunsOn::Task) {
          return BoundBody(BodyTask([body, write, values = std::move(*values)](CommandContext context) {
            return command_detail::run_task_body(body, write, std::move(context), values);
          }));
        } else {
          return BoundBody(BodyNow([body, write, values = std::move(*values)](const CommandContext& context) {
            return command_detail::write_result(
                write, std::apply([&](const auto&... value) { return body(context, value...); }, values));
          }));
        }
      },
  };
}

// Every row of the table, each name once; the doors look their names up here.
std::span<const CommandRow> command_rows();
const CommandRow* find_command_row(std::string_view name);

// One name of a door's list, in the list's order, with its row.
struct DoorEntry {
  std::string_view name;  // as the door's callers send it
  std::string_view socket_args;
  const CommandRow* row = nullptr;
};
std::span<const DoorEntry> front_end_entries();
std::span<const DoorEntry> socket_entries();
// The entry the door serves under `name` (exactly those bytes), or null.
const DoorEntry* find_front_end_entry(std::string_view name);
const DoorEntry* find_socket_entry(std::string_view name);

// The socket's readers that differ from the front end's: `limit` defaults to 50 when left out,
// and a setup profile is its name or an object whose one key is the name.
Result<std::uint64_t> read_limit_argument(const json::Value& args);
Result<SetupProfile> read_setup_profile_argument(const json::Value& args);

// The rows each subsystem adds, from the file beside its code.
std::vector<CommandRow> ai_command_rows();
std::vector<CommandRow> audio_command_rows();
std::vector<CommandRow> dictation_command_rows();
std::vector<CommandRow> meeting_command_rows();
std::vector<CommandRow> model_command_rows();
std::vector<CommandRow> permission_command_rows();
std::vector<CommandRow> report_command_rows();
std::vector<CommandRow> setup_command_rows();
std::vector<CommandRow> window_command_rows();
std::vector<CommandRow> dispatcher_command_rows();
std::vector<CommandRow> socket_command_rows();
std::vector<CommandRow> settings_command_rows();

}  // namespace murmlet
