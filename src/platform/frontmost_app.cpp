/*
 * Finds the process in front by asking the X server for the active window and then for that
 * window's process id. A single lookup opens and closes a connection of its own, while the watch
 * keeps one connection and one thread that repeats the lookup whenever the root window's property
 * changes. A pipe wakes that thread when the process ends. Callers reach both functions through a
 * backend held in a slot under a mutex, which can be swapped.
 */
#include "platform/frontmost_app.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "threads.h"

namespace murmlet::platform {

namespace {

bool display_named() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// One property of `window` as a single 32-bit item (a window or a process id).
std::optional<unsigned long> read_cardinal(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // Asks for one 32-bit unit from offset 0. A property that is absent or of another type gives a
  // count of 0 and so no value.
  int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &actual_format, &count,
                                  &remaining, &data);
  std::optional<unsigned long> value;
  if (status == Success && data != nullptr && actual_format == 32 && count == 1) {
    // Xlib stores format 32 items as unsigned long, even where that is 64 bits wide, so the data
    // is read as that type.
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

std::optional<pid_t> active_window_pid(Display* display) {
  // With True the atom is looked up and not created: None means that no client has used the name
  // yet, so there is no property to read.
  Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (active == None || pid_atom == None) return std::nullopt;
  auto window = read_cardinal(display, DefaultRootWindow(display), active, XA_WINDOW);
  // Window id 0 stands for no active window.
  if (!window || *window == 0) return std::nullopt;
  auto pid = read_cardinal(display, static_cast<Window>(*window), pid_atom, XA_CARDINAL);
  if (!pid || *pid < 1) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::optional<pid_t> x11_frontmost_pid() {
  if (!display_named()) return std::nullopt;
  static const bool threads_ready = XInitThreads() != 0;
  (void)threads_ready;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  // The process id is a plain number, so it stays valid after the connection closes.
  auto pid = active_window_pid(display);
  XCloseDisplay(display);
  return pid;
}

// The watch's connection and thread, stopped and joined when the process ends.
struct ActivationWatch {
  std::mutex mutex;
  Display* display = nullptr;
  int wake_read = -1;
  int wake_write = -1;
  std::thread reader;

  ~ActivationWatch() {
    // The reader is set last when a watch starts, so without one there is nothing to stop or
    // close.
    if (!reader.joinable()) return;
    char wake = 1;
    (void)!::write(wake_write, &wake, 1);
    // The reader uses the connection and the pipe until it returns, so the join must come before
    // they are closed.
    reader.join();
    XCloseDisplay(display);
    ::close(wake_read);
    ::close(wake_write);
  }
};

ActivationWatch& activation_watch() {
  static ActivationWatch watch;
  return watch;
}

void read_activations(Display* display, int wake_read, const std::function<void(pid_t)>& on_activation) {
  // Here the atom is created if needed, so the watch also works when it starts before a window
  // manager does.
  Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_read, POLLIN, 0}};
  for (;;) {
    // Xlib may already hold events that it took off the socket, also during the lookup below. They
    // must be drained before poll, which would sleep despite them.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != PropertyNotify || event.xproperty.atom != active) continue;
      if (auto pid = active_window_pid(display)) on_activation(*pid);
    }
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
    // The pipe carries no message; its being readable is the signal to stop.
    if (watched[1].revents != 0) return;
  }
}

Result<void> x11_watch_activations(std::function<void(pid_t)> on_activation) {
  if (!display_named()) return fail("There is no display to watch for the application in front.");
  static const bool threads_ready = XInitThreads() != 0;
  (void)threads_ready;
  ActivationWatch& watch = activation_watch();
  std::scoped_lock hold(watch.mutex);
  // One reader serves the whole process, so a later call starts nothing and its callback is not
  // kept.
  if (watch.reader.joinable()) return ok();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("The display could not be reached to watch for the application in front.");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    XCloseDisplay(display);
    return fail("The watch for the application in front could not start.");
  }
  // Both calls come before the thread starts, so the request for property events is already sent
  // when the reader first waits.
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
  XFlush(display);
  watch.display = display;
  watch.wake_read = wake[0];
  watch.wake_write = wake[1];
  watch.reader = spawn_named_thread("frontmost-observer", [display, wake_read = wake[0],
                                                           on_activation = std::move(on_activation)] {
    read_activations(display, wake_read, on_activation);
  });
  return ok();
}

struct BackendSlot {
  std::mutex mutex;
  FrontmostBackend backend = x11_frontmost_backend();
};

BackendSlot& backend_slot() {
  static BackendSlot slot;
  return slot;
}

}  // namespace

FrontmostBackend x11_frontmost_backend() { return FrontmostBackend{x11_frontmost_pid, x11_watch_activations}; }

FrontmostBackend current_frontmost_backend() {
  std::scoped_lock hold(backend_slot().mutex);
  // The copy is made under the lock and used after it is released, so a slow lookup does not hold
  // up a replacement.
  return backend_slot().backend;
}

FrontmostBackend replace_frontmost_backend(FrontmostBackend backend) {
  std::scoped_lock hold(backend_slot().mutex);
  // After the swap the parameter holds the former backend, which the caller can put back later.
  std::swap(backend_slot().backend, backend);
  return backend;
}

}  // namespace murmlet::platform
