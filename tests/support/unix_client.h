#pragma once
// A raw client of a Unix stream socket: sends bytes as they are and reads the reply to the end.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmlet::testing {

struct RawExchange {
  int connect_errno = 0;  // 0 when the connection was made
  std::string reply;
};

// Connects, writes `request`, closes the writing side when `close_write` is set, reads until
// the server closes.
RawExchange exchange_raw(const std::filesystem::path& socket_path, std::string_view request, bool close_write = true);

// Connects and keeps the connection open without sending anything; returns the descriptor.
int open_silent_connection(const std::filesystem::path& socket_path);

// Reads whatever arrives on `fd` until the peer closes it, then closes `fd`.
std::string read_to_end_and_close(int fd);

}  // namespace murmlet::testing
