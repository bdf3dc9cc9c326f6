#pragma once
// The permission helper: a small floating window with a permission's title, instructions and the
// application's icon, shown beside the system's settings window while the user grants the
// permission there. A placement task keeps it beside that window, one pass every 400 ms, and
// closes it once the permission is granted, once the settings window has gone, or after fifteen
// minutes. The command `permission_assistant` opens and closes it; `permission_reset` forgets a
// permission's privacy entry and then either closes the helper or opens it.
//
// Coordinates are logical points of the shell's window space, whose origin is the top-left
// corner of the screen.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/process_slot.h"
#include "base/result.h"
#include "setup/permission_status.h"
#include "shell/app.h"
#include "windows/menu_panel.h"

namespace murmlet {

inline constexpr double kPermissionHelperWidth = 520;
inline constexpr double kPermissionHelperHeight = 192;
inline constexpr Duration kPermissionHelperPassInterval = std::chrono::milliseconds(400);
inline constexpr Duration kPermissionHelperLifetime = std::chrono::seconds(900);
// How long the settings window may be missing, once seen, before the helper closes.
inline constexpr Duration kSettingsWindowLossBound = std::chrono::milliseconds(2500);
// How long after the helper opens a missing settings window may still be opening.
inline constexpr Duration kSettingsWindowOpeningGrace = std::chrono::milliseconds(1500);
// The identifier of the settings application whose window the helper sits beside.
inline constexpr std::string_view kSystemSettingsIdentifier = "com.apple.systempreferences";

// The clock of the placement task: the system's steady clock unless a test puts a manual one in
// its place.
ProcessSlot<Clock>& permission_helper_clock_slot();

// The frame of the settings window: the first window, front to back, of a process of the
// settings application, on layer 0, larger than 200 points both ways. None when the application
// does not run or shows no such window. Blocking.
std::optional<LogicalRect> find_system_settings_window();

// Where the helper goes beside `settings_frame` (or, without one, centred on the main display,
// 18 % of its height from its top), kept inside the display's bounds inset by 8 points.
LogicalRect permission_helper_frame(const std::vector<DisplayInfo>& displays,
                                    const std::optional<LogicalRect>& settings_frame);

// Opens the kind's settings pane, then shows the helper for the kind (keeping a helper that shows
// it already, replacing one that shows another) and starts its placement task. Fails with
// "Cannot open the desktop's settings: {reason}" or the shell's text when the window cannot be
// made. Blocking.
Result<void> open_permission_assistant(const shell::App& app, const PermissionKind& kind);
// Ends any placement task, clears the helper state and closes the helper window. Blocking.
void close_permission_assistant(const shell::App& app);

// The command `permission_assistant`: "close" closes the helper; "open" closes it when the
// permission is granted or its request says it may be, and otherwise opens the assistant; any
// other action fails with "Unknown permission assistant action.". Answers the published status.
asio::awaitable<Result<PermissionStatus>> permission_assistant(shell::App app, std::string kind, std::string action);

// The command `permission_reset`, blocking: resets the kind's privacy entry for Murmlet's
// configured identifier, then closes the helper when the request after the reset or the granted
// test says so, and otherwise opens the assistant. Answers the published status.
Result<PermissionStatus> permission_reset(const shell::App& app, std::string_view kind);

}  // namespace murmlet
