#pragma once
// The login item: a per-user launch agent that starts the installed executable with --startup
// at login.

#include <filesystem>

#include "result.h"

namespace murmlet {

enum class LaunchAtLogin { Disabled, Enabled };

// Makes the registration match `wanted` for `executable` and returns whether the login item
// reads back as registered, or the failure sentence.
Result<bool> apply_launch_at_login(LaunchAtLogin wanted, const std::filesystem::path& executable);

}  // namespace murmlet
