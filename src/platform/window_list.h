#pragma once
// The other applications' windows as the desktop lists them, and the processes of an application
// named by its identifier: what the permission helper needs to find the settings window it sits
// beside. The real table asks the window manager (`_NET_CLIENT_LIST_STACKING`, `_NET_WM_PID`) and
// reads /proc; tests put a fake in its place.
//
// This platform has no bundle identifiers: an application's identifier is its executable name,
// as running_application_for_pid (workspace.h) reports it.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process_slot.h"

namespace murmlet::platform {

// A window's frame in logical points of the shell's window space (top-left origin).
struct ListedWindowBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ListedWindowBounds&) const = default;
};

struct ListedWindow {
  pid_t owner_pid = 0;
  // 0 for an ordinary application window; above it for panels, docks and menus.
  int layer = 0;
  // None when the window's frame could not be read.
  std::optional<ListedWindowBounds> bounds;
};

struct WindowList {
  // The running processes whose identifier is `identifier`.
  std::function<std::vector<pid_t>(const std::string& identifier)> running_pids;
  // The windows shown on screen, front to back, without the desktop itself; none when the
  // desktop cannot be asked.
  std::function<std::optional<std::vector<ListedWindow>>()> on_screen_windows;
};

WindowList x11_window_list();

// The table in use: the desktop's unless replaced for the process (tests).
ProcessSlot<WindowList>& window_list_slot();
WindowList window_list();

}  // namespace murmlet::platform
