#pragma once
// Where the tab menu (the dictation controls' panel) hangs: 600 points wide, just below the
// status-bar icon and centred on it, clamped into the display that holds the icon; and the
// monitor that hides it when a mouse button is pressed anywhere outside it and the icon, as a
// menu closes.
//
// Coordinates are logical points of the shell's window space, except where pixels are named.
// The icon's rectangle is asked of the shell on the main thread and cached; without one the
// panel hangs below a virtual anchor at the top centre of the main display.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "shell/app.h"
#include "shell/native_window.h"
#include "shell/windows.h"

namespace murmlet {

struct Runtime;

// One active display in points, with its backing scale (at least 1) and whether it is the main
// display.
struct DisplayInfo {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1.0;
  bool is_main = false;
  bool operator==(const DisplayInfo&) const = default;
};

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

// A rectangle as the shell reports the status-bar icon's: each half physical or logical.
struct ShellRect {
  std::variant<shell::PhysicalPosition, shell::LogicalPosition> position;
  std::variant<shell::PhysicalSize, shell::LogicalSize> size;
};

struct PointInPoints {
  double x = 0;
  double y = 0;
  bool operator==(const PointInPoints&) const = default;
};

inline constexpr double kPanelWidth = 600;
inline constexpr double kPanelHeight = 48;
inline constexpr double kExpandedPanelHeight = 78;
inline constexpr std::size_t kMaxDisplays = 16;
inline constexpr Duration kTrayPressDebounce = std::chrono::milliseconds(300);
inline constexpr Duration kOutsideClickPollPeriod = std::chrono::milliseconds(32);
// How long a placement off the main thread waits for the shell to report the icon's rectangle
// before it uses the cached or the virtual anchor.
inline constexpr std::chrono::milliseconds kIconRectAnswerBound{250};

// The last known icon rectangle and the display list it was measured against (none at start).
struct MenuPanelState {
  LogicalRect anchor;
  std::optional<std::vector<DisplayInfo>> displays;
};

using MenuPanelGuard = std::expected<LockGuard<MenuPanelState>, Poisoned>;

// The process's one MenuPanelState.
MenuPanelGuard lock_menu_panel_state();

// The last press of any mouse button on the status-bar icon (none at start).
PoisonableMutex<std::optional<Instant>>& tray_press_instant();
// Stores the current instant of window_clock(); nothing when the slot is poisoned.
void record_tray_press();
// A press on the icon less than 300 ms ago; a poisoned slot counts as none.
bool tray_recently_pressed();

// The active displays in the system's order, at most 16; empty when the query fails.
std::vector<DisplayInfo> list_displays();
// The pointer in points; none when it cannot be read.
std::optional<PointInPoints> pointer_location();
// The left or the right mouse button is held down.
bool mouse_button_down();

// Converts a rectangle of the shell to points with the scale of the display it belongs to: the
// display under the pointer when one is given, else the one holding the rectangle's centre.
// None for a rectangle smaller than one unit either way, or with no display at all.
std::optional<LogicalRect> scale_factor_for_position(const std::vector<DisplayInfo>& displays, const ShellRect& rect,
                                                     std::optional<PointInPoints> pointer);

// Stores `rect` (converted with the display under `pointer`) as the anchor with its display
// list: what every click, enter and leave event of the icon does. Nothing when the conversion
// gives none or the state is poisoned.
void update_anchor_from_icon_event(const ShellRect& rect);

// The icon's current rectangle: from the cache right after a press on the icon or on the main
// thread, else asked of the shell (waiting at most kIconRectAnswerBound), refreshing the cache.
// None when neither gives one.
std::optional<LogicalRect> refresh_menu_panel(const shell::App& app, const std::vector<DisplayInfo>& displays);

// 40 × 24 points at the top centre of the main display (or the first); at (400, 0) with none.
LogicalRect default_tab_anchor(const std::vector<DisplayInfo>& displays);

// The panel's frame below `anchor`, clamped into the display that holds the anchor's centre.
LogicalRect panel_frame(const std::vector<DisplayInfo>& displays, const LogicalRect& anchor, bool expanded);

// Sizes, then positions the window to panel_frame; the shell's text of the first failing call.
Result<void> anchor_panel_position(const shell::Window& window, const std::vector<DisplayInfo>& displays,
                                   const LogicalRect& anchor, bool expanded);

// Starts the outside-click monitor of the show request `generation` on the async runtime: a
// press outside the panel and the icon hides the tab menu while `runtime`'s state shows nothing
// in progress. It ends at its first check after another show or hide request.
void watch_outside_clicks(const shell::App& app, std::weak_ptr<Runtime> runtime, std::uint64_t generation);

}  // namespace murmlet
