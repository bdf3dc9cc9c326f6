/*
 * Opens stream connections to a Unix socket and moves raw bytes over them. An exchange connects,
 * writes the request, optionally shuts down its sending side, and then reads until the peer
 * closes. A failed connect ends it early, with the errno recorded and the reply empty.
 */
#include "support/unix_client.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace murmlet::testing {

namespace {

int connect_to(const std::filesystem::path& socket_path, int& error) {
  // Writing to a socket whose peer has closed would otherwise kill the process; ignored, the
  // signal becomes a failed write. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved before close(), which may change errno.
    error = errno;
    ::close(fd);
    return -1;
  }
  error = 0;
  return fd;
}

}  // namespace

std::string read_to_end_and_close(int fd) {
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply;
}

RawExchange exchange_raw(const std::filesystem::path& socket_path, std::string_view request, bool close_write) {
  RawExchange exchange;
  int fd = connect_to(socket_path, exchange.connect_errno);
  if (fd < 0) return exchange;
  while (!request.empty()) {
    ssize_t put = ::write(fd, request.data(), request.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      break;  // the server stopped reading: its reply still follows
    }
    // A write may take only part of the request; the rest goes out in the next round.
    request.remove_prefix(static_cast<std::size_t>(put));
  }
  if (close_write) ::shutdown(fd, SHUT_WR);
  exchange.reply = read_to_end_and_close(fd);
  return exchange;
}

int open_silent_connection(const std::filesystem::path& socket_path) {
  int error = 0;
  return connect_to(socket_path, error);
}

}  // namespace murmlet::testing
