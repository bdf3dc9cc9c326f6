/*
 * Wraps Linux descriptor calls, returning owned descriptors or the errno of the failure. What the
 * first two functions open can be passed by number to wait_until_any_readable, which neither reads
 * from the descriptors nor says which one is ready.
 */
#include "platform/process_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace murmlet::platform {

SystemResult<std::pair<UniqueFd, UniqueFd>> make_socket_pair() {
  int ends[2];
  // SOCK_CLOEXEC marks both ends as they are created, leaving no gap for a concurrent exec.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(SystemError{errno});
  return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

SystemResult<UniqueFd> open_process_exit_descriptor(pid_t pid) {
  // glibc 2.36 has no wrapper; the kernel marks the descriptor close-on-exec itself.
  long descriptor = ::syscall(SYS_pidfd_open, pid, 0);
  if (descriptor < 0) return std::unexpected(SystemError{errno});
  return UniqueFd(static_cast<int>(descriptor));
}

SystemResult<bool> is_close_on_exec(const UniqueFd& file) {
  int flags = ::fcntl(file.fd, F_GETFD);
  if (flags < 0) return std::unexpected(SystemError{errno});
  return (flags & FD_CLOEXEC) != 0;
}

SystemResult<void> wait_until_any_readable(std::span<const int> descriptors) {
  std::vector<pollfd> entries;
  for (int fd : descriptors) entries.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  for (;;) {
    // The span must not be empty: with no entries and no time limit, poll has nothing to wake for.
    int ready = ::poll(entries.data(), entries.size(), -1);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(SystemError{errno});
  }
}

}  // namespace murmlet::platform
