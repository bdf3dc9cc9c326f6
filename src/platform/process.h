#pragma once
// Facts about the running process.

#include <filesystem>

#include "platform/files.h"

namespace murmlet::platform {

// The absolute path of the running executable, links resolved (/proc/self/exe).
SystemResult<std::filesystem::path> current_executable_path();

}  // namespace murmlet::platform
