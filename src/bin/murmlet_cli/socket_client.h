#pragma once
// The tool's side of the application's control socket: one connection carries one request
// line and one reply line, both compact JSON.
//
// Request: {"version":1,"command":…,"args":…,"detach":…} and a newline.
// Reply:   {"ok":true,"result":…} or {"ok":false,"error":"…"} and a newline.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "platform/unix_socket.h"

namespace murmlet::cli {

inline constexpr std::uint32_t kCliProtocolVersion = 1;

// The most bytes read for one reply, newline included; a longer reply fails as unreadable.
inline constexpr std::size_t kMaxReplyBytes = 32 * 1024 * 1024;

// A socket address holds 104 bytes; the path needs one of them for its terminating NUL.
inline constexpr std::size_t kMaxSocketPathBytes = platform::kMaxSocketPathBytes;

enum class Detach { No, Yes };

enum class ClientErrorKind {
  Unreachable,  // no connection was made
  Exchange,     // connected, but the exchange failed or the application answered an error
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Exchange;
  std::string message;
};

// $HOME/Library/Application Support/Murmlet, the folder the application keeps its control
// socket in. The socket does not move with MURMLET_DATA_DIR, so neither side reads it; with HOME
// unset the folder is relative to the current folder.
std::filesystem::path cli_data_folder();

// cli.sock in that folder.
std::filesystem::path cli_socket_path();

// Why no socket can be bound or connected at `path`, in one sentence: a NUL byte in it, or more
// than kMaxSocketPathBytes bytes. Nothing when the path can hold a socket.
std::optional<std::string> unusable_socket_path_reason(const std::filesystem::path& path);

// The request line, newline included; nothing when a text in it is not valid UTF-8.
std::optional<std::string> encode_cli_request(std::string_view command, const json::Value& args, Detach detach);

// The result of one reply line (`result`, null when absent), or the Exchange error it stands
// for: an unreadable reply or the application's error text.
std::expected<json::Value, ClientError> read_cli_reply(std::string_view reply);

// One connection, one request, one reply. Waits for the reply as long as the command runs.
std::expected<json::Value, ClientError> send_cli_request(std::string_view command, const json::Value& args,
                                                         Detach detach);

}  // namespace murmlet::cli
