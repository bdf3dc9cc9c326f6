/*
 * Finds the processes that bear a given identifier by walking /proc, and lists the windows on
 * screen by asking the X server. The listing runs inside with_x11_display, so it holds the
 * process's one connection until the list is complete. It takes the window manager's stacking list
 * from the top, drops windows that are hidden, of the wrong kind or without a process id, and
 * turns the pixel frames of the rest into points. Callers reach both functions through the table
 * in a process-wide slot.
 */
#include "platform/window_list.h"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/displays.h"
#include "platform/workspace.h"
#include "platform/x11_connection.h"

namespace murmlet::platform {

namespace {

// The 32-bit items of a window property of the given type (Xlib hands them out as longs).
std::vector<unsigned long> window_property_items(Display* display, Window window, const char* name, Atom type) {
  // With True the atom is looked up but not created; a name nobody has interned cannot be on a
  // window, so the answer is empty.
  Atom property = XInternAtom(display, name, True);
  if (property == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, property, 0, 65536, False, type, &actual, &format, &count, &remaining,
                         &data) == Success &&
      actual == type && format == 32 && data != nullptr) {
    // A format-32 item fills a whole long, 8 bytes on 64-bit Linux, so reading through a 32-bit
    // type would misplace the items.
    const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

std::vector<pid_t> processes_named(const std::string& identifier) {
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().native();
    pid_t pid = 0;
    auto [rest, problem] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Keeps only names that are a number to the last character: "1234" passes, "self" gives no
    // number and "12ab" leaves a rest.
    if (problem != std::errc{} || rest != name.data() + name.size() || pid < 1) continue;
    std::optional<RunningApplication> application = running_application_for_pid(pid);
    if (application && application->identifier == identifier) found.push_back(pid);
  }
  return found;
}

// A window manager's stacking list runs bottom to top; the desktop (its background window) and
// docks are left out, and a dock or panel would sit above layer 0 anyway.
bool is_desktop_or_dock(Display* display, Window window) {
  Atom desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", True);
  Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", True);
  for (unsigned long type : window_property_items(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
    if ((desktop != None && type == desktop) || (dock != None && type == dock)) return true;
  }
  return false;
}

// Pixels of the X screen become points with the scale of the monitor holding the frame's centre.
ListedWindowBounds bounds_in_points(int x, int y, unsigned width, unsigned height) {
  double scale = 1.0;
  DisplaySystem system = display_system();
  if (auto monitors = system.monitors ? system.monitors() : std::nullopt) {
    const double centre_x = x + width / 2.0;
    const double centre_y = y + height / 2.0;
    for (const ScreenMonitor& monitor : *monitors) {
      const PixelRect& b = monitor.bounds;
      // The right and bottom edges are excluded, so with monitors from 0 to 1920 and from 1920 on,
      // a centre at x = 1920 falls in the second only.
      if (b.x <= centre_x && centre_x < b.x + b.width && b.y <= centre_y && centre_y < b.y + b.height) {
        if (monitor.scale >= 1.0) scale = monitor.scale;
        break;
      }
    }
  }
  // At scale 2 a frame of 1600 by 900 pixels at (200, 100) becomes 800 by 450 points at (100, 50).
  return ListedWindowBounds{x / scale, y / scale, width / scale, height / scale};
}

std::optional<std::vector<ListedWindow>> x11_on_screen_windows() {
  // Stays empty when the X server cannot be reached; an empty list inside it means the server was
  // reached but no window qualified.
  std::optional<std::vector<ListedWindow>> listed;
  with_x11_display([&](Display* display) {
    Window root = DefaultRootWindow(display);
    std::vector<unsigned long> stacking = window_property_items(display, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    std::vector<ListedWindow> windows;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      const Window window = static_cast<Window>(*it);
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, window, &attributes) == 0) continue;
      if (attributes.map_state != IsViewable || is_desktop_or_dock(display, window)) continue;
      std::vector<unsigned long> pid = window_property_items(display, window, "_NET_WM_PID", XA_CARDINAL);
      if (pid.empty()) continue;
      ListedWindow entry{.owner_pid = static_cast<pid_t>(pid.front()), .layer = 0, .bounds = std::nullopt};
      int root_x = 0;
      int root_y = 0;
      Window child = None;
      // The attributes give a position relative to the parent, which may be the window manager's
      // frame, so the window's own corner is translated to root coordinates.
      if (XTranslateCoordinates(display, window, root, 0, 0, &root_x, &root_y, &child) != 0) {
        entry.bounds = bounds_in_points(root_x, root_y, static_cast<unsigned>(attributes.width),
                                        static_cast<unsigned>(attributes.height));
      }
      windows.push_back(entry);
    }
    listed = std::move(windows);
  });
  return listed;
}

}  // namespace

WindowList x11_window_list() {
  return WindowList{.running_pids = processes_named, .on_screen_windows = x11_on_screen_windows};
}

ProcessSlot<WindowList>& window_list_slot() {
  static ProcessSlot<WindowList> slot{x11_window_list()};
  return slot;
}

WindowList window_list() { return window_list_slot().get(); }

}  // namespace murmlet::platform
