#include "platform/pipe_drain.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace murmlet::platform {

namespace {

// Waits without a limit until `fd` has bytes, its end of file or an error to report.
SystemResult<void> wait_for_input(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    if (::poll(&entry, 1, -1) >= 0) return {};
    if (errno != EINTR) return last_system_error();
  }
}

}  // namespace

SystemResult<std::string> read_to_end_keeping(const UniqueFd& file, std::size_t keep_bytes, std::size_t chunk_bytes) {
  std::string kept;
  std::vector<char> chunk(std::max<std::size_t>(chunk_bytes, 1));
  for (;;) {
    // Until the kept part is full a read takes no more than still fits, so nothing past it is
    // ever stored.
    const std::size_t room = keep_bytes - kept.size();
    const std::size_t want = room > 0 ? std::min(room, chunk.size()) : chunk.size();
    ssize_t got = ::read(file.fd, chunk.data(), want);
    if (got > 0) {
      if (room > 0) kept.append(chunk.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return kept;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto waited = wait_for_input(file.fd); !waited) return std::unexpected(waited.error());
      continue;
    }
    return last_system_error();
  }
}

}  // namespace murmlet::platform
