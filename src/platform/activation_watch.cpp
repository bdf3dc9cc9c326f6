/*
 * Runs one background thread that calls back whenever the X server reports a change of
 * _NET_ACTIVE_WINDOW on the root window. The first successful start stores its connection, wake
 * pipe and thread in a process-wide record; later calls report success and drop their callback.
 * When the process ends, the record's destructor writes to the pipe, joins the thread and only
 * then closes what the thread was using.
 */
#include "platform/activation_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <X11/Xlib.h>

#include "base/threads.h"

namespace murmlet::platform {

namespace {

bool display_named() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// The watch blocks on its own connection, apart from the platform's shared one; it is stopped
// and joined when the process ends.
struct ActivationWatch {
  std::mutex mutex;
  Display* display = nullptr;
  int wake_read = -1;
  int wake_write = -1;
  std::thread reader;

  ~ActivationWatch() {
    if (!reader.joinable()) return;
    char wake = 1;
    (void)!::write(wake_write, &wake, 1);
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

void read_activations(Display* display, int wake_read, const std::function<void()>& on_activation) {
  // False creates the atom if nobody has yet, so the comparison works even before a window manager
  // sets the property.
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_read, POLLIN, 0}};
  for (;;) {
    // The queue is emptied before polling because Xlib may already have read events off the
    // socket, and poll would not report those.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // The callback runs on this thread, so a slow one delays later events and the join at exit.
      if (event.type == PropertyNotify && event.xproperty.atom == active) on_activation();
    }
    // A signal that interrupts the wait goes round again; other failures end the watch.
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
    if (watched[1].revents != 0) return;
  }
}

Result<void> x11_watch_activations(std::function<void()> on_activation) {
  if (!display_named()) return fail("There is no display to watch for the application in front.");
  ActivationWatch& watch = activation_watch();
  std::scoped_lock hold(watch.mutex);
  if (watch.reader.joinable()) return ok();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("The display could not be reached to watch for the application in front.");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    XCloseDisplay(display);
    return fail("The watch for the application in front could not start.");
  }
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
  // Xlib buffers the selection; flushing sends it before the thread takes over the connection.
  XFlush(display);
  auto reader = spawn_named_thread("frontmost-observer",
                                   [display, wake_read = wake[0], on_activation = std::move(on_activation)] {
                                     read_activations(display, wake_read, on_activation);
                                   });
  if (!reader) {
    XCloseDisplay(display);
    ::close(wake[0]);
    ::close(wake[1]);
    return fail("The watch for the application in front could not start.");
  }
  // Stored only once the thread exists, so a failed start leaves the record untouched and a later
  // call can try again.
  watch.display = display;
  watch.wake_read = wake[0];
  watch.wake_write = wake[1];
  watch.reader = std::move(*reader);
  return ok();
}

}  // namespace

ActivationWatcher x11_activation_watcher() { return x11_watch_activations; }

ProcessSlot<ActivationWatcher>& activation_watcher_slot() {
  static ProcessSlot<ActivationWatcher> slot{x11_activation_watcher()};
  return slot;
}

}  // namespace murmlet::platform
