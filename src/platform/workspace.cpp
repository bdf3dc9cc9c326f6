#include "platform/workspace.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/x11_connection.h"

namespace murmlet::platform {

namespace {

// The 32-bit items of a window property of the given type (Xlib hands them out as longs).
std::vector<unsigned long> read_property(Display* display, Window window, const char* name, Atom type) {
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
    const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

std::optional<pid_t> window_pid(Display* display, Window window) {
  std::vector<unsigned long> pid = read_property(display, window, "_NET_WM_PID", XA_CARDINAL);
  if (pid.empty()) return std::nullopt;
  return static_cast<pid_t>(pid.front());
}

std::optional<pid_t> x11_frontmost_pid() {
  std::optional<pid_t> found;
  with_x11_display([&](Display* display) {
    Window root = DefaultRootWindow(display);
    std::vector<unsigned long> active = read_property(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active.front() == None) return;
    found = window_pid(display, static_cast<Window>(active.front()));
  });
  return found;
}

// A process has ended once it is gone or only its zombie waits to be reaped.
bool process_running(pid_t pid) {
  if (pid < 1) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may itself hold them.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

bool x11_activate(pid_t pid) {
  bool asked = false;
  with_x11_display([&](Display* display) {
    Window root = DefaultRootWindow(display);
    std::vector<unsigned long> clients = read_property(display, root, "_NET_CLIENT_LIST", XA_WINDOW);
    Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    // The most recently mapped window of the application comes last in the client list.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      Window window = static_cast<Window>(*it);
      if (window_pid(display, window) != pid) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = active;
      event.xclient.format = 32;
      // Source 2 (a pager): handing the focus back is the user's wish, not the application's,
      // and window managers refuse focus stealing from source 1.
      event.xclient.data.l[0] = 2;
      event.xclient.data.l[1] = CurrentTime;
      asked = XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
      XFlush(display);
      return;
    }
  });
  return asked;
}

}  // namespace

Workspace x11_workspace() {
  return Workspace{.frontmost_pid = x11_frontmost_pid, .is_running = process_running, .activate = x11_activate};
}

ProcessSlot<Workspace>& workspace_slot() {
  static ProcessSlot<Workspace> slot{x11_workspace()};
  return slot;
}

Workspace workspace() { return workspace_slot().get(); }

std::optional<pid_t> frontmost_app_pid() {
  std::optional<pid_t> pid = workspace().frontmost_pid();
  if (!pid || *pid < 1) return std::nullopt;
  return pid;
}

bool is_app_running(pid_t pid) { return pid >= 1 && workspace().is_running(pid); }

bool activate_app_by_pid(pid_t pid) {
  Workspace table = workspace();
  if (pid < 1 || !table.is_running(pid)) return false;
  return table.activate(pid);
}

}  // namespace murmlet::platform
