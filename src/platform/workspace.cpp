#include "platform/workspace.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// The machine a client says it runs on (WM_CLIENT_MACHINE); none when it does not say.
std::optional<std::string> client_machine(Display* display, Window window) {
  XTextProperty property{};
  if (XGetWMClientMachine(display, window, &property) == 0) return std::nullopt;
  std::optional<std::string> machine;
  if (property.value != nullptr && property.format == 8) {
    machine.emplace(reinterpret_cast<const char*>(property.value), property.nitems);
  }
  if (property.value != nullptr) XFree(property.value);
  return machine;
}

std::string this_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The local process of a window. A window of a client on another machine has none: its
// _NET_WM_PID counts in that machine's processes, and here it could name any local process.
std::optional<pid_t> window_pid(Display* display, Window window, std::string_view host) {
  std::vector<unsigned long> pid = read_property(display, window, "_NET_WM_PID", XA_CARDINAL);
  if (pid.empty()) return std::nullopt;
  if (std::optional<std::string> machine = client_machine(display, window); machine && *machine != host) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid.front());
}

std::optional<pid_t> x11_frontmost_pid() {
  std::optional<pid_t> found;
  with_x11_display([&](Display* display) {
    Window root = DefaultRootWindow(display);
    std::vector<unsigned long> active = read_property(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active.front() == None) return;
    found = window_pid(display, static_cast<Window>(active.front()), this_host_name());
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

std::string base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The executable's name: the target of /proc/<pid>/exe, which the kernel marks " (deleted)" once
// the file is replaced (an updated program keeps running), else the command line's first word.
std::optional<std::string> executable_name(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(proc + "/exe", error);
  if (!error) {
    std::string text = target.native();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    std::string name = base_name(text);
    if (!name.empty()) return name;
  }
  std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
  std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::string first = arguments.substr(0, arguments.find('\0'));
  if (first.empty()) return std::nullopt;
  return base_name(first);
}

bool x11_activate(pid_t pid) {
  bool asked = false;
  with_x11_display([&](Display* display) {
    Window root = DefaultRootWindow(display);
    std::vector<unsigned long> clients = read_property(display, root, "_NET_CLIENT_LIST", XA_WINDOW);
    Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const std::string host = this_host_name();
    // The most recently mapped window of the application comes last in the client list.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      Window window = static_cast<Window>(*it);
      if (window_pid(display, window, host) != pid) continue;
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

std::optional<RunningApplication> running_application_for_pid(pid_t pid) {
  if (!process_running(pid)) return std::nullopt;
  return RunningApplication{.pid = pid, .identifier = executable_name(pid)};
}

}  // namespace murmlet::platform
