#include "bin/murmlet_cli/socket_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "base/text_utf8.h"
#include "json/json_decode.h"
#include "platform/files.h"
#include "platform/unix_socket.h"

namespace murmlet::cli {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

std::unexpected<ClientError> unreachable(std::string message) {
  return std::unexpected(ClientError{ClientErrorKind::Unreachable, std::move(message)});
}
std::unexpected<ClientError> exchange_failure(std::string message) {
  return std::unexpected(ClientError{ClientErrorKind::Exchange, std::move(message)});
}

std::string unreadable(const std::string& reason) { return "Murmlet sent an unreadable reply: " + reason; }

std::string place_in(std::string_view text, std::string reason, const json::Pointer& at) {
  if (auto where = json::locate_value(text, at)) {
    return fmt::format("{} at line {}, column {}", reason, where->line, where->column);
  }
  return reason;
}

bool is_blank(std::string_view text) {
  // Decided by the first byte that is not ASCII white space, so that a long reply is not
  // decoded here.
  std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return true;
  if (static_cast<unsigned char>(text[first]) < 0x80) return false;
  std::u32string rest = code_points(text.substr(first));
  return std::all_of(rest.begin(), rest.end(), is_unicode_white_space);
}

// Connects to the socket at `path`. The socket file is the application's own and never a link:
// a link there could lead the request to any listener the link names, so it is refused.
std::expected<UniqueFd, ClientError> connect_to(const fs::path& path) {
  const std::string& bytes = path.native();
  if (auto reason = unusable_socket_path_reason(path)) return unreachable(std::move(*reason));
  if (auto status = platform::file_status(path, platform::FollowLinks::No);
      status && status->kind == platform::FileKind::SymbolicLink) {
    return unreachable(fmt::format("{} is a symbolic link, not a socket.", lossy_utf8(bytes)));
  }

  auto connected = platform::connect_to_socket_path(path, platform::SocketBlocking::Blocking);
  if (!connected) return unreachable(platform::error_text(connected.error()));
  return std::move(*connected);
}

// The bytes up to and including the first newline, up to the end of the stream, or the first
// kMaxReplyBytes, whichever comes first.
platform::SystemResult<std::string> receive_line(const UniqueFd& socket_fd) {
  std::string line;
  char buffer[64 * 1024];
  while (line.size() < kMaxReplyBytes) {
    std::size_t wanted = std::min(sizeof buffer, kMaxReplyBytes - line.size());
    auto got = platform::receive_some(socket_fd.fd, buffer, wanted);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', *got));
    if (newline != nullptr) {
      line.append(buffer, static_cast<std::size_t>(newline - buffer) + 1);
      break;
    }
    line.append(buffer, *got);
  }
  return line;
}

}  // namespace

fs::path cli_data_folder() {
  fs::path base;
  if (const char* home = std::getenv("HOME")) base = home;
  return base / "Library" / "Application Support" / "Murmlet";
}

fs::path cli_socket_path() { return cli_data_folder() / "cli.sock"; }

std::optional<std::string> unusable_socket_path_reason(const fs::path& path) {
  const std::string& bytes = path.native();
  if (bytes.find('\0') != std::string::npos) return "The socket path holds a NUL byte.";
  if (bytes.size() > kMaxSocketPathBytes) {
    return fmt::format("The socket path {} is longer than {} bytes.", lossy_utf8(bytes), kMaxSocketPathBytes);
  }
  return std::nullopt;
}

std::optional<std::string> encode_cli_request(std::string_view command, const json::Value& args, Detach detach) {
  // Written by hand to keep the protocol's member order; the arguments keep the sorted order of
  // a generic value.
  auto command_text = json::write_compact(json::Value(std::string(command)));
  auto args_text = json::write_compact(args);
  if (!command_text || !args_text) return std::nullopt;
  return fmt::format("{{\"version\":{},\"command\":{},\"args\":{},\"detach\":{}}}\n", kCliProtocolVersion,
                     *command_text, *args_text, detach == Detach::Yes);
}

std::expected<json::Value, ClientError> read_cli_reply(std::string_view reply) {
  if (!is_valid_utf8(reply)) {
    return exchange_failure("Murmlet closed the connection: stream did not contain valid UTF-8");
  }
  if (is_blank(reply)) return exchange_failure("Murmlet closed the connection without replying.");

  auto parsed = json::parse_document(reply, json::DuplicateKeys::Refuse);
  if (!parsed) {
    return exchange_failure(unreadable(
        fmt::format("{} at line {}, column {}", parsed.error().reason, parsed.error().line, parsed.error().column)));
  }
  bool ok = false;
  json::Value result;
  std::optional<std::string> error;
  json::ObjectReader reader(*parsed);
  reader.required("ok", ok);
  reader.optional(
      "result", result, [](const json::Value& value) -> json::Decoded<json::Value> { return value; },
      json::Null::Allowed);
  reader.optional("error", error, json::Null::Allowed);
  if (auto failure = reader.finish()) {
    return exchange_failure(unreadable(place_in(reply, json::describe(*failure), failure->at)));
  }
  if (ok) return result;
  return exchange_failure(error.value_or("Murmlet reported an unknown error."));
}

std::expected<json::Value, ClientError> send_cli_request(std::string_view command, const json::Value& args,
                                                         Detach detach) {
  auto socket_fd = connect_to(cli_socket_path());
  if (!socket_fd) return std::unexpected(socket_fd.error());

  auto line = encode_cli_request(command, args, detach);
  if (!line) return exchange_failure("Cannot send the request to Murmlet: it holds text that is not valid UTF-8.");
  // A peer that went away is an error here, not a SIGPIPE that would end the tool without a word.
  if (auto sent = platform::send_all(socket_fd->fd, *line); !sent) {
    return exchange_failure("Cannot send the request to Murmlet: " + platform::error_text(sent.error()));
  }

  auto reply = receive_line(*socket_fd);
  if (!reply) return exchange_failure("Murmlet closed the connection: " + platform::error_text(reply.error()));
  // One connection carries one request; a late close error changes nothing about the reply.
  (void)platform::close_file(*socket_fd);
  return read_cli_reply(*reply);
}

}  // namespace murmlet::cli
