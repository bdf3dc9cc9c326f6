#pragma once
// The status-bar item `murmlet` with its menu, and the handlers of its menu and icon events.

#include <optional>

#include "menu_panel.h"
#include "shell/app.h"

namespace murmlet {

// Whether the status-bar item exists.
bool has_tray_icon(const shell::App& app);

// The status-bar icon's rectangle as the shell reports it. Main thread only.
std::optional<ShellRect> tray_icon_rect(const shell::App& app);

}  // namespace murmlet
