/*
 * Moves whole messages over descriptors by repeating partial reads and writes until the full
 * length is done. When a non-blocking descriptor has nothing to give or take, the loops call
 * wait_ready, which polls without a time limit, and then try again. The UniqueFd overloads only
 * forward the number they hold, so ownership stays with the caller.
 */
#include "platform/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace murmlet::platform {
namespace {

// Waits until `fd` can take or give bytes; a hang-up counts as ready, so the next call sees it.
SystemResult<void> wait_ready(int fd, short events) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    int ready = ::poll(&entry, 1, -1);
    if (ready >= 0) return {};
    if (errno != EINTR) return std::unexpected(SystemError{errno});
  }
}

// Blocks SIGPIPE on the calling thread for its life and drops one that the guarded writes
// raised, so that the writes see EPIPE and nothing else in the process hears of it.
struct QuietPipeWrites {
  sigset_t previous;
  bool restore = false;
  QuietPipeWrites() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Only a successful call fills `previous`, so the destructor restores the mask only then.
    restore = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0;
  }
  ~QuietPipeWrites() {
    if (!restore) return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec no_wait{};
    // A pending SIGPIPE has to be taken while it is still blocked, as restoring the mask first
    // could deliver it. The zero timeout ends the loop at once when none is pending.
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  QuietPipeWrites(const QuietPipeWrites&) = delete;
  QuietPipeWrites& operator=(const QuietPipeWrites&) = delete;
};

}  // namespace

SystemResult<void> read_exact(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // A read may return less than asked: with size 8, a first read of 3 makes the next one ask for
    // 5 bytes at buffer + 3.
    ssize_t got = ::read(fd, buffer + done, size - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    // The buffer may be partly filled by now. No errno value is negative, so kEndOfInput stays
    // distinct.
    if (got == 0) return std::unexpected(SystemError{kEndOfInput});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto waited = wait_ready(fd, POLLIN); !waited) return waited;
      continue;
    }
    return std::unexpected(SystemError{errno});
  }
  return {};
}

SystemResult<void> read_exact(const UniqueFd& file, char* buffer, std::size_t size) {
  return read_exact(file.fd, buffer, size);
}

SystemResult<void> write_all_to_pipe(int fd, std::string_view bytes) {
  QuietPipeWrites quiet;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote >= 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto waited = wait_ready(fd, POLLOUT); !waited) return waited;
      continue;
    }
    return std::unexpected(SystemError{errno});
  }
  return {};
}

SystemResult<void> write_all_to_pipe(const UniqueFd& file, std::string_view bytes) {
  return write_all_to_pipe(file.fd, bytes);
}

SystemResult<UniqueFd> duplicate_descriptor_from(int fd, int lowest) {
  // The flag is set in the same call, so a child started meanwhile by another thread cannot
  // inherit the copy.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) return std::unexpected(SystemError{errno});
  return UniqueFd(copy);
}

SystemResult<void> copy_descriptor_onto(int source, int target) {
  for (;;) {
    if (::dup2(source, target) >= 0) return {};
    if (errno != EINTR) return std::unexpected(SystemError{errno});
  }
}

}  // namespace murmlet::platform
