/*
 * Turns the accessibility trust check into either no notice or the fixed text.
 */
#include "dictation/paste_permission.h"

#include "platform/accessibility_trust.h"

namespace murmlet {

std::optional<std::string> paste_permission_notice() {
  if (accessibility_trusted()) return std::nullopt;
  return std::string(kPastePermissionNotice);
}

}  // namespace murmlet
