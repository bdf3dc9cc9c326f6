#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>

#include "base/threads.h"
#include "platform/unix_socket.h"

namespace murmlet::platform {
namespace {

constexpr std::string_view kRequestHeader = "MURMLET-LAUNCH 1";
constexpr std::string_view kAcceptedReply = "OK\n";
// How long the holder gives one connection to send its request.
constexpr int kConnectionTimeoutMs = 2000;
constexpr auto kConnectRetry = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

bool peer_is_same_user(int fd) { return peer_is_current_user(fd).value_or(false); }

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(std::size_t(sent));
  }
  return true;
}

// Reads to the end of stream, at most `cap` bytes; nothing on timeout, error or overflow.
std::optional<std::string> read_all(int fd, std::size_t cap, Clock::time_point deadline) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (got == 0) return bytes;
    if (bytes.size() + std::size_t(got) > cap) return std::nullopt;
    bytes.append(buffer, std::size_t(got));
  }
}

// Connects to the holder's socket; nothing while it is not (yet) listening.
std::optional<UniqueFd> connect_to(const UniqueFd& folder) {
  auto connected = connect_to_socket_in(folder, kInstanceSocketName, SocketBlocking::NonBlocking);
  if (!connected) return std::nullopt;
  return std::move(*connected);
}

Result<InstanceClaim> hand_over(const UniqueFd& folder, const LaunchRequest& request,
                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string message = encode_launch_request(request);
  // The holder may have taken the lock a moment ago and not be listening yet.
  for (;;) {
    if (std::optional<UniqueFd> connection = connect_to(folder)) {
      if (wait_for(connection->fd, POLLOUT, deadline) && peer_is_same_user(connection->fd) &&
          write_all(connection->fd, message, deadline)) {
        (void)shut_down_sending(connection->fd);
        std::optional<std::string> reply = read_all(connection->fd, 64, deadline);
        if (reply && *reply == kAcceptedReply) return InstanceClaim{HandedOver{}};
      }
    }
    if (Clock::now() + kConnectRetry >= deadline) break;
    std::this_thread::sleep_for(kConnectRetry);
  }
  return fail("Murmlet is already running but did not answer.");
}

Result<UniqueFd> listen_on(const UniqueFd& folder, const std::filesystem::path& path) {
  // Only the lock holder gets here, so a socket file left by a holder that died can go.
  if (auto existing = file_status(path, FollowLinks::No)) {
    if (existing->kind != FileKind::Socket) return fail("The single-instance socket path is taken by another file.");
    if (auto removed = remove_file(path); !removed) {
      return fail("Cannot remove the old single-instance socket: " + error_text(removed.error()) + ".");
    }
  }
  auto listener = listen_on_socket_in(folder, kInstanceSocketName, 0600, SocketBlocking::NonBlocking);
  if (!listener) return fail("Cannot listen on the single-instance socket: " + error_text(listener.error()) + ".");
  return std::move(*listener);
}

void serve_connection(int fd, const LaunchHandler& on_launch) {
  UniqueFd connection(fd);
  if (!peer_is_same_user(connection.fd)) return;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectionTimeoutMs);
  std::optional<std::string> bytes = read_all(connection.fd, kMaxLaunchRequestBytes, deadline);
  if (!bytes) return;
  std::optional<LaunchRequest> request = decode_launch_request(*bytes);
  if (!request) return;
  // Accepted before it is handled: the new launch may end while this one brings the window up.
  (void)write_all(connection.fd, kAcceptedReply, deadline);
  connection = UniqueFd();
  on_launch(std::move(*request));
}

void serve_launches(InstanceListener* listener, LaunchHandler on_launch) {
  for (;;) {
    pollfd entries[2] = {{listener->owner.listener.fd, POLLIN, 0}, {listener->wake.fd, POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    int accepted = ::accept4(listener->owner.listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) continue;
    serve_connection(accepted, on_launch);
  }
}

}  // namespace

// "MURMLET-LAUNCH 1 <number of fields>\n", then the working folder and each argument, each
// ending with a NUL byte. The count tells a whole request from one cut short after a field.
std::string encode_launch_request(const LaunchRequest& request) {
  std::string bytes = fmt::format("{} {}\n", kRequestHeader, request.arguments.size() + 1);
  bytes += request.working_folder.native();
  bytes += '\0';
  for (const std::string& argument : request.arguments) {
    bytes += argument;
    bytes += '\0';
  }
  return bytes;
}

std::optional<LaunchRequest> decode_launch_request(std::string_view bytes) {
  if (!bytes.starts_with(kRequestHeader) || !bytes.substr(kRequestHeader.size()).starts_with(' ')) return std::nullopt;
  bytes.remove_prefix(kRequestHeader.size() + 1);
  std::size_t line_end = bytes.find('\n');
  if (line_end == std::string_view::npos || line_end == 0 || line_end > 9) return std::nullopt;
  std::size_t count = 0;
  for (char digit : bytes.substr(0, line_end)) {
    if (digit < '0' || digit > '9') return std::nullopt;
    count = count * 10 + std::size_t(digit - '0');
  }
  bytes.remove_prefix(line_end + 1);
  std::vector<std::string> fields;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) return std::nullopt;  // cut inside a field
    fields.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  if (count == 0 || fields.size() != count) return std::nullopt;
  LaunchRequest request;
  request.working_folder = std::move(fields.front());
  request.arguments.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return request;
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, const LaunchRequest& request,
                                            std::chrono::milliseconds timeout) {
  if (auto created = create_folders(folder, 0700); !created) {
    return fail("Cannot create the app data directory: " + error_text(created.error()));
  }
  const std::filesystem::path socket_path = folder / kInstanceSocketName;
  // The socket is reached through the folder's descriptor, so a data folder whose path is too
  // long for a socket address still keeps its one instance.
  auto opened_folder = open_path(folder, O_PATH | O_DIRECTORY);
  if (!opened_folder) return fail("Cannot open the app data directory: " + error_text(opened_folder.error()));

  const std::filesystem::path lock_path = folder / kInstanceLockName;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return fail("Cannot open the single-instance lock: " + error_text({errno}) + ".");
  while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail("Cannot take the single-instance lock: " + error_text({errno}) + ".");
    return hand_over(*opened_folder, request, timeout);
  }
  UniqueFd listener = MURMLET_TRY(listen_on(*opened_folder, socket_path));
  return InstanceClaim{InstanceOwner{std::move(lock), std::move(listener), socket_path}};
}

Result<std::unique_ptr<InstanceListener>> start_instance_listener(InstanceOwner owner, LaunchHandler on_launch) {
  auto listener = std::make_unique<InstanceListener>();
  listener->owner = std::move(owner);
  listener->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (listener->wake.fd < 0) return fail("Cannot start the single-instance listener: " + error_text({errno}) + ".");
  auto thread =
      spawn_named_thread("single-instance", [raw = listener.get(), on_launch = std::move(on_launch)]() mutable {
        serve_launches(raw, std::move(on_launch));
      });
  if (!thread) return fail("Cannot start the single-instance listener: " + thread.error().message + ".");
  listener->thread = std::move(*thread);
  return listener;
}

void stop_instance_listener(InstanceListener& listener) {
  if (listener.thread.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(listener.wake.fd, &one, sizeof one);
    listener.thread.join();
  }
  if (listener.owner.listener.fd >= 0) {
    // Removed while the lock is still held, so that no later holder's socket is taken away.
    ::unlink(listener.owner.socket_path.c_str());
    listener.owner.listener = UniqueFd();
  }
}

}  // namespace murmlet::platform
