/*
 * Keeps the tool's path in one process-wide slot, created with the default path on first use.
 */
#include "platform/privacy_reset_tool.h"

namespace murmlet::platform {

ProcessSlot<std::filesystem::path>& privacy_reset_tool_slot() {
  static ProcessSlot<std::filesystem::path> slot{std::filesystem::path(kPrivacyResetToolPath)};
  return slot;
}

std::filesystem::path privacy_reset_tool() { return privacy_reset_tool_slot().get(); }

}  // namespace murmlet::platform
