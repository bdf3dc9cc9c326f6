/*
 * Reads from an open descriptor and turns errno into a SystemError. read_chunk advances the file
 * position and may return a short count, while read_at loops at explicit offsets until the buffer
 * is full or the file ends.
 */
#include "platform/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace murmlet::platform {

SystemResult<std::size_t> read_chunk(const UniqueFd& file, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(file.fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(SystemError{errno});
  }
}

SystemResult<std::size_t> read_at(const UniqueFd& file, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // Subtracting keeps the check itself from wrapping, as offset + done could for a huge offset.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - done) {
      return std::unexpected(SystemError{EINVAL});
    }
    ssize_t got = ::pread(file.fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError{errno});
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Offset 0 with length 0 covers the whole file.
void advise_sequential_read(const UniqueFd& file) { (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace murmlet::platform
