/*
 * Passes a pane address to the opener held in one process-wide slot, failing when none is
 * installed.
 */
#include "platform/settings_pane.h"

#include <mutex>
#include <utility>

namespace murmlet {

ProcessSlot<SettingsPaneOpener>& settings_pane_opener_slot() {
  static ProcessSlot<SettingsPaneOpener> slot;
  return slot;
}

// Works on a local opener, so the emptiness check and the call concern the same function.
Result<void> open_settings_pane(std::string_view address) {
  SettingsPaneOpener opener = settings_pane_opener_slot().get();
  if (!opener) return fail(std::string(kPermissionPaneUnavailable));
  return opener(address);
}

}  // namespace murmlet
