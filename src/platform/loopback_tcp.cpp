/*
 * Wraps the system's TCP calls so that a failure comes back as its errno and a new descriptor goes
 * straight into a UniqueFd. On the serving side a listener is made, switched to non-blocking,
 * waited on and then accepted from, each step a separate call by the owner. On the connecting side
 * the address text that parse_tcp_endpoint returns can be passed to connect_tcp. Sending and
 * receiving make a single system call each, so the caller loops over partial transfers and decides
 * what to do after EINTR or EAGAIN.
 */
#include "platform/loopback_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace murmlet::platform {
namespace {

// A burst of local connections waits here until its owner takes them all at its next look; the
// system caps the number at its own limit.
constexpr int kLoopbackBacklog = 128;

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. A negative
// duration becomes zero, which the socket timeout options read as no timeout at all.
timeval timeval_of(std::chrono::milliseconds duration) {
  auto ms = duration.count() < 0 ? 0 : duration.count();
  return timeval{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

bool is_loopback_peer(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

SystemResult<UniqueFd> listen_on_loopback_tcp() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return system_failure(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The system picks the port; socket_local_port tells which one it was.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return system_failure(errno);
  if (::listen(socket.fd, kLoopbackBacklog) != 0) return system_failure(errno);
  return socket;
}

SystemResult<void> set_socket_nonblocking(const UniqueFd& socket, bool nonblocking) {
  // The present flags are read first so that only O_NONBLOCK changes and the others are kept. When
  // it already has the wanted value, the second call is skipped.
  int flags = ::fcntl(socket.fd, F_GETFL);
  if (flags < 0) return system_failure(errno);
  int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(socket.fd, F_SETFL, wanted) != 0) return system_failure(errno);
  return {};
}

SystemResult<std::uint16_t> socket_local_port(const UniqueFd& socket) {
  // Large enough for either family, so the socket need not be known as IPv4 or IPv6 beforehand. A
  // socket that is not yet bound reports port 0.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return system_failure(errno);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return system_failure(EAFNOSUPPORT);
}

SystemResult<std::optional<AcceptedTcpConnection>> accept_tcp_connection(const UniqueFd& listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int accepted;
  do {
    // accept4 overwrites the length with the size of the peer's address, so each retry has to
    // restore it.
    length = sizeof peer;
    accepted = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) {
    // Nothing pending is an ordinary outcome: the result is a success that holds an empty
    // optional. On a blocking listener the call above would wait instead.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<AcceptedTcpConnection>();
    return system_failure(errno);
  }
  return std::optional<AcceptedTcpConnection>(
      AcceptedTcpConnection{.socket = UniqueFd(accepted), .peer_is_loopback = is_loopback_peer(peer)});
}

SystemResult<void> wait_for_readable_sockets(std::span<const int> sockets, std::chrono::milliseconds timeout) {
  std::vector<pollfd> entries;
  entries.reserve(sockets.size());
  for (int fd : sockets) entries.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
  // A negative timeout would make poll wait without end, so it becomes 0. The upper bound keeps
  // the cast to int in range and means that a wait of 90 s returns after 60.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60'000);
  // The caller isn't told which sockets are ready, or whether the time ran out, and has to try
  // them itself.
  if (::poll(entries.data(), entries.size(), static_cast<int>(ms)) < 0 && errno != EINTR) return system_failure(errno);
  return {};
}

SystemResult<void> set_socket_timeouts(const UniqueFd& socket, std::chrono::milliseconds read_timeout,
                                       std::chrono::milliseconds write_timeout) {
  timeval read = timeval_of(read_timeout);
  timeval write = timeval_of(write_timeout);
  // The two options are set separately: if the second fails, the read timeout already applies.
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &read, sizeof read) != 0) return system_failure(errno);
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &write, sizeof write) != 0) return system_failure(errno);
  return {};
}

SystemResult<void> set_tcp_no_delay(const UniqueFd& socket) {
  int on = 1;
  if (::setsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return system_failure(errno);
  return {};
}

std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view text) {
  // The last colon is taken because an IPv6 address has colons of its own: "[::1]:4100" splits
  // into "[::1]" and "4100".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  // At most five digits keep the sum below at 99999 or less, so it cannot overflow before the
  // range check. Leading zeros pass, so "00080" is port 80, and port 0 is accepted as well.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(digit - '0');
  }
  if (port > 65'535) return std::nullopt;
  TcpEndpoint endpoint{.address = std::string(text.substr(0, colon)), .port = static_cast<std::uint16_t>(port)};
  const std::string& address = endpoint.address;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), &v6) != 1) return std::nullopt;
    endpoint.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    return endpoint;
  }
  in_addr v4{};
  // An IPv6 address without brackets ends up here and is refused: "::1:4100" leaves "::1", which
  // is not IPv4.
  if (::inet_pton(AF_INET, address.c_str(), &v4) != 1) return std::nullopt;
  endpoint.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  return endpoint;
}

SystemResult<UniqueFd> connect_tcp(std::string_view address, std::uint16_t port) {
  sockaddr_storage target{};
  socklen_t length = 0;
  // inet_pton needs a zero-terminated string, which a string_view does not promise.
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &v6.sin6_addr) != 1)
      return system_failure(EINVAL);
    // The length must be that of the family's own structure, not of the larger storage around it.
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) return system_failure(EINVAL);
    length = sizeof v4;
  }
  UniqueFd socket(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return system_failure(errno);
  // Not repeated after EINTR: the connection goes on being made, and a second call would fail.
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) return system_failure(errno);
  return socket;
}

SystemResult<std::size_t> send_some(const UniqueFd& socket, std::string_view bytes, MoreFollows more) {
  // MSG_MORE lets the kernel hold back a partial segment and join it with the next send, so a
  // header and its body can leave together.
  const int flags = MSG_NOSIGNAL | (more == MoreFollows::yes ? MSG_MORE : 0);
  ssize_t sent = ::send(socket.fd, bytes.data(), bytes.size(), flags);
  if (sent < 0) return system_failure(errno);
  // Can be less than was asked for; the caller sends the rest.
  return static_cast<std::size_t>(sent);
}

SystemResult<std::size_t> receive_once(const UniqueFd& socket, void* buffer, std::size_t size) {
  ssize_t got = ::recv(socket.fd, buffer, size, 0);
  if (got < 0) return system_failure(errno);
  return static_cast<std::size_t>(got);
}

}  // namespace murmlet::platform
