#pragma once
// Status-bar items (the tray) and their menus.
//
// An item has an id, an icon, a tooltip and optionally a menu; creating an item with the id of
// an existing one replaces it whole. A menu is a list of entries (items with an id, a label and
// an enabled flag, and separators) and is only ever replaced as a whole. What the user does with
// an item reaches two handlers on the main thread: the menu handler (an entry was chosen) and the
// icon handler (clicks, double clicks, the pointer entering, moving over and leaving the icon,
// each with the icon's rectangle on screen).
//
// Every function may be called from any thread; the work is done on the main thread, waiting at
// most kMainThreadAnswerBound. The headless backend keeps each item as a record (tray_item);
// the desktop backend shows it through the system's status-notifier host, which tells clicks and
// hover apart from nothing: those events, and menu choices, can be handed in with the inject_…
// functions, which run the handlers exactly as the system's events would.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "shell/app.h"
#include "shell/windows.h"

namespace murmlet::shell {

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool operator==(const TrayMenuItem&) const = default;
};

struct TrayMenuSeparator {
  bool operator==(const TrayMenuSeparator&) const = default;
};

using TrayMenuEntry = std::variant<TrayMenuItem, TrayMenuSeparator>;

struct TrayMenu {
  std::vector<TrayMenuEntry> entries;  // in display order
  bool operator==(const TrayMenu&) const = default;
};

// The icon's place on screen, in physical pixels.
struct TrayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TrayRect&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Pressed, Released };

struct TrayClick {
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Released;
  bool operator==(const TrayClick&) const = default;
};
struct TrayDoubleClick {
  MouseButton button = MouseButton::Left;
  bool operator==(const TrayDoubleClick&) const = default;
};
struct TrayPointerEntered {
  bool operator==(const TrayPointerEntered&) const = default;
};
struct TrayPointerMoved {
  bool operator==(const TrayPointerMoved&) const = default;
};
struct TrayPointerLeft {
  bool operator==(const TrayPointerLeft&) const = default;
};

using TrayIconAction = std::variant<TrayClick, TrayDoubleClick, TrayPointerEntered, TrayPointerMoved, TrayPointerLeft>;

struct TrayIconEvent {
  std::string item_id;
  TrayRect rect;
  TrayIconAction action;
  bool operator==(const TrayIconEvent&) const = default;
};

// A menu entry chosen, in an item's menu or in a menu popped up in a window.
struct TrayMenuEvent {
  std::string entry_id;
  bool operator==(const TrayMenuEvent&) const = default;
};

// Both run on the main thread and must not wait.
using TrayMenuHandler = std::function<void(const App&, const TrayMenuEvent&)>;
using TrayIconHandler = std::function<void(const App&, const TrayIconEvent&)>;

struct TrayItemOptions {
  std::string id;
  std::string icon_png;           // the bytes of a PNG file
  bool icon_is_template = false;  // the system may tint it to suit the status bar
  std::string tooltip;
  std::optional<TrayMenu> menu;
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

// Creates the item, or replaces the item with the same id. Fails when the id is empty or the
// icon is not a PNG image.
Result<void> create_tray_item(const App& app, TrayItemOptions options);

// Replaces the item's menu as a whole; no menu detaches it (the item then shows none).
Result<void> set_tray_menu(const App& app, std::string_view item_id, std::optional<TrayMenu> menu);

Result<void> set_tray_item_tooltip(const App& app, std::string_view item_id, std::string text);

Result<void> remove_tray_item(const App& app, std::string_view item_id);

// Pops `menu` up as a context menu in `host` at the pointer; a chosen entry reaches `on_choice`.
// A later popup replaces one still open.
Result<void> popup_menu(const Window& host, TrayMenu menu, TrayMenuHandler on_choice);

// ---- What the shell holds, and events handed in --------------------------------------------

struct TrayItemRecord {
  std::string id;
  std::string icon_png;
  bool icon_is_template = false;
  std::string tooltip;
  std::optional<TrayMenu> menu;
  bool menu_on_left_click = true;
};

struct PopupMenuRecord {
  std::string host_label;
  TrayMenu menu;
};

// The item with this id as the shell holds it now; nothing when there is none.
std::optional<TrayItemRecord> tray_item(const App& app, std::string_view item_id);

// The menu popped up last, until one of its entries was chosen or another replaced it.
std::optional<PopupMenuRecord> open_popup_menu(const App& app);

// Runs the item's menu handler with `event` on the main thread and waits for it. Fails when
// there is no such item, or it has no menu or no such enabled entry in it.
Result<void> inject_tray_menu_event(const App& app, std::string_view item_id, TrayMenuEvent event);

// Runs the icon handler of the item `event.item_id` on the main thread and waits for it.
Result<void> inject_tray_icon_event(const App& app, TrayIconEvent event);

// Chooses an entry of the open popup menu, as a click on it would.
Result<void> inject_popup_menu_choice(const App& app, TrayMenuEvent event);

}  // namespace murmlet::shell
