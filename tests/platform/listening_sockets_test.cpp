#include "platform/listening_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_process.h"

namespace murmlet::platform {
namespace {

// A socket of this process listening on 127.0.0.1 at a port the system chose.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(ListeningSockets, TellsWhichProcessHoldsTheListeningSocket) {
  Listener listener;
  EXPECT_EQ(process_listens_on_loopback_port(::getpid(), listener.port), true);
  // Another process in the same network namespace sees the socket in the table but does not hold
  // it.
  auto child = spawn_child({.program = "sleep", .arguments = {"30"}});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(process_listens_on_loopback_port(child->pid, listener.port), false);
  kill_and_reap_child(*child);

  // A port nobody listens on, and a connected (not listening) socket on it, are not held.
  const std::uint16_t port = listener.port;
  ::close(listener.fd);
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(process_listens_on_loopback_port(::getpid(), port), false);
  Listener other;
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(other.port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(other.fd);
  other.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(process_listens_on_loopback_port(::getpid(), other.port), false);
  ::close(client);

  EXPECT_FALSE(process_listens_on_loopback_port(999'999'999, port).has_value());
}

}  // namespace
}  // namespace murmlet::platform
