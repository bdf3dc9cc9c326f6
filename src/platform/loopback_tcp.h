#pragma once
// TCP connections on the loopback address between this program and the workers it starts, each
// call wrapped once. Sockets are close-on-exec, so no child inherits one by accident.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/unix_socket.h"

struct sockaddr_storage;

namespace murmlet::platform {

// A listener on 127.0.0.1 and a port the system chose, not yet non-blocking, with room in its
// backlog for a burst of local connections while its owner takes them.
SystemResult<UniqueFd> listen_on_loopback_tcp();

SystemResult<void> set_socket_nonblocking(const UniqueFd& socket, bool nonblocking);

// The port a bound socket has.
SystemResult<std::uint16_t> socket_local_port(const UniqueFd& socket);

// Whether a peer's address is IPv4 127.0.0.0/8 or IPv6 ::1.
bool is_loopback_peer(const sockaddr_storage& address);

struct AcceptedTcpConnection {
  UniqueFd socket;
  bool peer_is_loopback = false;  // IPv4 127.0.0.0/8 or IPv6 ::1
};

// One pending connection of a non-blocking listener; nothing when none is pending. The accepted
// socket is blocking.
SystemResult<std::optional<AcceptedTcpConnection>> accept_tcp_connection(const UniqueFd& listener);

// Waits up to `timeout` until one of `sockets` has bytes, a pending connection, its end or an
// error to read. A signal ends the wait early, as the time-out would: the caller looks again.
SystemResult<void> wait_for_readable_sockets(std::span<const int> sockets, std::chrono::milliseconds timeout);

// SO_RCVTIMEO and SO_SNDTIMEO: a receive or send that waits longer fails with EAGAIN.
SystemResult<void> set_socket_timeouts(const UniqueFd& socket, std::chrono::milliseconds read_timeout,
                                       std::chrono::milliseconds write_timeout);

// TCP_NODELAY: small frames go out at once.
SystemResult<void> set_tcp_no_delay(const UniqueFd& socket);

// A socket address written as an IPv4 address and port ("127.0.0.1:4100") or an IPv6 address in
// brackets and port ("[::1]:4100"). Host names are not addresses and are refused.
struct TcpEndpoint {
  std::string address;  // as connect_tcp takes it: the IPv6 form keeps its brackets
  std::uint16_t port = 0;
  bool loopback = false;  // IPv4 127.0.0.0/8 or IPv6 ::1
};
std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view text);

// A blocking connection to `address` (an IPv4 address or an IPv6 address in brackets) and port.
// EINVAL when the text is no such address.
SystemResult<UniqueFd> connect_tcp(std::string_view address, std::uint16_t port);

// One send of at most `bytes.size()` bytes, never raising SIGPIPE; the errno of a failure as it is
// (EAGAIN on a send timeout, EINTR when a signal came first).
SystemResult<std::size_t> send_some(const UniqueFd& socket, std::string_view bytes, MoreFollows more = MoreFollows::no);

// One receive; 0 at the end of the stream; the errno of a failure as it is.
SystemResult<std::size_t> receive_once(const UniqueFd& socket, void* buffer, std::size_t size);

}  // namespace murmlet::platform
