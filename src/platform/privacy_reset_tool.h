#pragma once
// The system tool that forgets an application's entry in a privacy list, so that the user can
// grant the permission afresh: `<tool> reset <service> <identifier>`. This system has no such
// tool at the usual place, so a run fails to start and says so; tests name a tool of their own.

#include <filesystem>

#include "base/process_slot.h"

namespace murmlet::platform {

inline constexpr const char* kPrivacyResetToolPath = "/usr/bin/tccutil";

ProcessSlot<std::filesystem::path>& privacy_reset_tool_slot();
std::filesystem::path privacy_reset_tool();

}  // namespace murmlet::platform
