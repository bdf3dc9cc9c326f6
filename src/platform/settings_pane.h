#pragma once
// Opening a privacy pane of the system's settings by its address. This system has no such
// settings application, so the default opener answers that the pane is unavailable; a test (or
// a platform that has one) installs an opener of its own.

#include <functional>
#include <string_view>

#include "base/process_slot.h"
#include "base/result.h"

namespace murmlet {

inline constexpr std::string_view kPermissionPaneUnavailable = "This permission pane is unavailable on this platform.";

using SettingsPaneOpener = std::function<Result<void>(std::string_view address)>;

// Starts the opener for `address` without waiting for it; fails with the opener's text.
Result<void> open_settings_pane(std::string_view address);

// The opener in force; empty (the default) answers kPermissionPaneUnavailable.
ProcessSlot<SettingsPaneOpener>& settings_pane_opener_slot();

}  // namespace murmlet
