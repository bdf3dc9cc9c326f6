#pragma once
// The application's windows, found by label (`main`, `cursor`, `overlay`, `permission-helper`).
//
// Each window shows one page of the application's own origin. Every operation may be called
// from any thread: it is carried out on the main thread, waiting at most kMainThreadAnswerBound,
// and fails with a sentence when the window is gone. Sizes and positions are in logical points
// unless a Physical type says pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "shell/app.h"

namespace murmlet::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

using WindowPosition = std::variant<LogicalPosition, PhysicalPosition>;

// A window icon as plain pixels.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width × height × 4 bytes, rows top to bottom
};

struct IconSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const IconSize&) const = default;
};

struct WindowOptions {
  std::string label;
  // An address of the application's own origin, usually relative to it ("index.html?page=setup").
  std::string url;
  std::string title;
  std::optional<WindowIcon> icon;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<WindowPosition> position;
  bool visible = true;
  bool focused = true;  // takes the focus when shown at creation
  bool focusable = true;
  bool decorated = true;
  bool shadow = true;
  bool transparent = false;  // window and web view drawn with a fully transparent background
  bool resizable = true;
  bool always_on_top = false;
};

// What the shell knows of a window now.
struct WindowState {
  std::string url;  // absolute
  std::string title;
  std::optional<IconSize> icon;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  WindowPosition position = LogicalPosition{};
  bool focusable = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool ignores_cursor_events = false;  // mouse events pass through to the windows below
  bool on_all_workspaces = false;
  // Given by the native window step (native_window.h).
  int level = 0;
  bool hides_on_deactivate = false;
  bool movable = true;
  std::uint32_t collection_behavior = 0;
};

// Builds a window. Fails when a window with the label exists, the address is not one of the
// application's own pages or the icon's pixels do not match its size.
Result<Window> create_window(const App& app, WindowOptions options);

std::optional<Window> find_window(const App& app, std::string_view label);

// Labels of the open windows, in the order they were created.
std::vector<std::string> window_labels(const App& app);

Result<WindowState> window_state(const Window& window);

Result<void> show_window(const Window& window);
Result<void> hide_window(const Window& window);
Result<void> focus_window(const Window& window);
Result<void> minimize_window(const Window& window);
Result<void> unminimize_window(const Window& window);
Result<void> toggle_maximize_window(const Window& window);

// A close request, as the window's close button makes: the window-event handler may prevent
// it; otherwise the window is destroyed.
Result<void> close_window(const Window& window);

// Closes the window at once, without a close request.
Result<void> destroy_window(const Window& window);

Result<void> set_window_size(const Window& window, LogicalSize size);
Result<void> set_window_position(const Window& window, WindowPosition position);
Result<void> set_window_always_on_top(const Window& window, bool on_top);
Result<void> set_window_ignores_cursor_events(const Window& window, bool ignore);
Result<void> set_window_on_all_workspaces(const Window& window, bool on_all);

// Starts moving the window with the pointer, for the page's own title bar.
Result<void> start_window_drag(const Window& window);

}  // namespace murmlet::shell
