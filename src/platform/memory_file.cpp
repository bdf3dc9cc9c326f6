/*
 * Builds an in-memory file from given bytes and the path that reopens it.
 */
#include "platform/memory_file.h"

#include <sys/mman.h>

#include <string>

namespace murmlet::platform {

SystemResult<UniqueFd> create_memory_file(std::string_view name, std::string_view bytes) {
  UniqueFd file(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC));
  if (file.fd < 0) return last_system_error();
  if (auto written = write_all(file, bytes); !written) return std::unexpected(written.error());
  return file;
}

// Opening this path starts at offset 0, wherever writing left the descriptor's own offset.
std::filesystem::path descriptor_path(const UniqueFd& file) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(file.fd);
}

}  // namespace murmlet::platform
