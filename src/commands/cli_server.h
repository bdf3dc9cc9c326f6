#pragma once
// The control socket: `cli.sock`, one JSON request line and one JSON reply line per connection,
// serving the command-line tool and other local clients of the same user.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "json/json.h"

namespace murmlet {

inline constexpr std::uint32_t kCliProtocolVersion = 1;
inline constexpr std::size_t kCliRequestCapBytes = 8'388'608;  // newline included

struct CliRequest {
  std::uint32_t version = 0;
  std::string command;
  json::Value args;  // null when absent
  bool detach = false;
};

// `$HOME/Library/Application Support/Murmlet/cli.sock`, whatever MURMLET_DATA_DIR says.
std::filesystem::path cli_socket_path();

// Decodes one request line (an object, or an array in field order). Fails with "The request is
// not valid JSON: " and the parser's message ending in the line and column.
Result<CliRequest> parse_cli_request(std::string_view line);

// A result whose compact JSON text was written beforehand, for a result too large to go through a
// generic value (the application snapshot with its dictation texts); none when it could not be
// written, which the reply reports as a result it cannot encode.
struct WrittenResult {
  std::optional<std::string> compact;
};
// A command's result as the reply carries it.
using CliResult = std::variant<json::Value, WrittenResult>;

// The reply line without its newline: {"ok":true,"result":…} or {"ok":false,"error":…}.
std::string encode_cli_response(const Result<CliResult>& outcome);

// The answer to one whole request line: protocol checks, then the command (or a detached start).
struct CliRequestHandlers {
  // Runs the command and gives its result; may block.
  std::function<Result<CliResult>(const std::string& command, const json::Value& args)> dispatch;
  // Whether the name is one of the allow-listed commands.
  std::function<bool(std::string_view command)> is_allowed;
  // Starts a detached request, which then runs to its end on its own. An error is the reply in
  // place of the started answer: a request that cannot run at all, or a long meeting job that
  // failed before its operation began.
  std::function<Result<void>(std::string command, json::Value args)> start_detached;
};

struct CliServerLimits {
  int request_timeout_ms = 30'000;  // a client must have sent its line by then
  // Requests answered at once; while this many run, new connections wait in the listen queue.
  std::size_t max_connections = 64;
  // Connections still sending their line. A connection beyond these ends the one that has
  // waited longest for its line, so silent clients never keep others out.
  std::size_t max_reading_connections = 64;
};

// A request or reply at least this large is followed by returning freed heap memory to the
// system, so that a burst of large requests does not leave the process at its peak size.
inline constexpr std::size_t kCliLargeMessageBytes = 1'048'576;

struct CliServerHooks {
  CliRequestHandlers handlers;
  // Hands blocking work to the blocking pool.
  std::function<void(std::move_only_function<void()>)> run_blocking;
  // One line for the application's log.
  std::function<void(std::string_view line)> log;
  // Called once when the listener stops after a failure, with the failure's text.
  std::function<void(std::string_view reason)> on_stopped;
};

struct CliServer;

// Binds the socket (replacing a stale one, private from the first moment) and serves it on the
// thread "cli-server". Fails with the reason when the socket cannot be set up.
Result<std::shared_ptr<CliServer>> start_cli_server(const std::filesystem::path& socket_path, CliServerHooks hooks,
                                                    CliServerLimits limits = {});

// Stops accepting, ends open connections and joins the server thread.
void stop_cli_server(CliServer& server);

// The reply for a whole request line, for the connection handler and tests.
std::string answer_cli_line(const CliRequestHandlers& handlers, std::string_view line);

}  // namespace murmlet
