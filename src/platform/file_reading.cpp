#include "platform/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace murmlet::platform {

SystemResult<std::size_t> read_chunk(const UniqueFd& file, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(file.fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(SystemError{errno});
  }
}

void advise_sequential_read(const UniqueFd& file) { (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace murmlet::platform
