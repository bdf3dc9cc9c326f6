#include "platform/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string>

namespace murmlet::platform {
namespace {

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

SystemResult<SocketAddress> address_of(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return system_failure(EINVAL);
  if (path.size() > kMaxSocketPathBytes) return system_failure(ENAMETOOLONG);
  static_assert(kMaxSocketPathBytes < sizeof(sockaddr_un::sun_path));
  SocketAddress socket;
  socket.address.sun_family = AF_UNIX;
  std::memcpy(socket.address.sun_path, path.data(), path.size());
  socket.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return socket;
}

// The name in the folder as a path through the folder's descriptor, which the kernel resolves to
// the folder itself: short whatever the folder's own path, and never another folder that took
// its place meanwhile.
SystemResult<std::string> path_through(const UniqueFd& folder, std::string_view name) {
  if (folder.fd < 0) return system_failure(EBADF);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return system_failure(EINVAL);
  }
  return fmt::format("/proc/self/fd/{}/{}", folder.fd, name);
}

SystemResult<UniqueFd> open_stream_socket(SocketBlocking blocking) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking == SocketBlocking::NonBlocking ? SOCK_NONBLOCK : 0);
  UniqueFd socket(::socket(AF_UNIX, type, 0));
  if (socket.fd < 0) return system_failure(errno);
  return socket;
}

SystemResult<UniqueFd> listen_at(const std::string& path, mode_t mode, SocketBlocking blocking) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  auto socket = open_stream_socket(blocking);
  if (!socket) return std::unexpected(socket.error());
  // Linux gives a socket file the permission bits of the socket itself, less the file-creation
  // mask: set first, they make the file private from the moment bind creates it, without a
  // change of the mask, which is the whole process's and would reach files other threads create
  // meanwhile.
  if (::fchmod(socket->fd, mode) != 0) return system_failure(errno);
  if (::bind(socket->fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
    return system_failure(errno);
  }
  // Exactly `mode`, whatever the mask took away. No one can connect before listen, so the file
  // is never reachable with other bits.
  if (::chmod(path.c_str(), mode) != 0 || ::listen(socket->fd, SOMAXCONN) != 0) {
    int error = errno;
    // The file is this call's own and useless without a listener.
    (void)::unlink(path.c_str());
    return system_failure(error);
  }
  return socket;
}

SystemResult<UniqueFd> connect_at(const std::string& path, SocketBlocking blocking) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  auto socket = open_stream_socket(blocking);
  if (!socket) return std::unexpected(socket.error());
  int connected = ::connect(socket->fd, reinterpret_cast<const sockaddr*>(&address->address), address->length);
  // A connection that a signal interrupted goes on by itself, as one still under way does.
  if (connected != 0 && errno != EINPROGRESS && errno != EINTR) return system_failure(errno);
  return socket;
}

}  // namespace

SystemResult<UniqueFd> listen_on_socket_path(const std::filesystem::path& path, mode_t mode, SocketBlocking blocking) {
  return listen_at(path.native(), mode, blocking);
}

SystemResult<UniqueFd> listen_on_socket_in(const UniqueFd& folder, std::string_view name, mode_t mode,
                                           SocketBlocking blocking) {
  auto path = path_through(folder, name);
  if (!path) return std::unexpected(path.error());
  return listen_at(*path, mode, blocking);
}

SystemResult<UniqueFd> connect_to_socket_path(const std::filesystem::path& path, SocketBlocking blocking) {
  return connect_at(path.native(), blocking);
}

SystemResult<UniqueFd> connect_to_socket_in(const UniqueFd& folder, std::string_view name, SocketBlocking blocking) {
  auto path = path_through(folder, name);
  if (!path) return std::unexpected(path.error());
  return connect_at(*path, blocking);
}

SystemResult<bool> peer_is_current_user(int socket_fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return system_failure(errno);
  return credentials.uid == ::geteuid();
}

SystemResult<void> send_all(int socket_fd, std::string_view bytes, MoreFollows more) {
  const int flags = MSG_NOSIGNAL | (more == MoreFollows::yes ? MSG_MORE : 0);
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket_fd, bytes.data(), bytes.size(), flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

SystemResult<std::size_t> receive_some(int socket_fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::recv(socket_fd, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return system_failure(errno);
  }
}

SystemResult<void> shut_down_sending(int socket_fd) {
  if (::shutdown(socket_fd, SHUT_WR) != 0) return system_failure(errno);
  return {};
}

}  // namespace murmlet::platform
