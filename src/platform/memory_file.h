#pragma once
// Files that live only in memory (memfd_create(2)), for libraries that read their input from a
// path and not from a buffer: such a file has no directory entry and disappears with its last
// descriptor, and /proc/self/fd/N names it for the process that holds it.

#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace murmlet::platform {

// A memory file whose content is `bytes`; `name` shows only in /proc listings. The descriptor is
// closed on exec, so child processes never inherit it.
SystemResult<UniqueFd> create_memory_file(std::string_view name, std::string_view bytes);

// The path by which this process opens what `file` refers to.
std::filesystem::path descriptor_path(const UniqueFd& file);

}  // namespace murmlet::platform
