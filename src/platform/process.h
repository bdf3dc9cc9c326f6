#pragma once
// Facts about the running process.

#include <sys/types.h>

#include <filesystem>

#include "platform/files.h"

namespace murmlet::platform {

// The absolute path of the running executable, links resolved (/proc/self/exe).
SystemResult<std::filesystem::path> current_executable_path();

// The id of this process (getpid), as logs, markers and the front-most application check use it.
pid_t current_process_id();

}  // namespace murmlet::platform
