#include "platform/x11_connection.h"

#include <mutex>
#include <X11/Xlib.h>

namespace murmlet::platform {

namespace {

std::mutex connection_mutex;
Display* connection = nullptr;  // guarded by connection_mutex
XErrorHandler previous_handler = nullptr;

// Xlib's default handler ends the process on any error. Errors on our connection are expected
// (a window closes between the lookup and the property read) and are ignored; errors on other
// connections (the toolkit's) go to whichever handler was installed before ours.
int drop_own_errors(Display* display, XErrorEvent* error) {
  if (display == connection) return 0;
  if (previous_handler != nullptr) return previous_handler(display, error);
  return 0;
}

}  // namespace

bool with_x11_display(const std::function<void(_XDisplay* display)>& body) {
  std::scoped_lock hold(connection_mutex);
  // Tried again on every use until it works, so a display that appears later is found.
  if (connection == nullptr) {
    connection = XOpenDisplay(nullptr);
    if (connection != nullptr) previous_handler = XSetErrorHandler(drop_own_errors);
  }
  if (connection == nullptr) return false;
  body(connection);
  return true;
}

}  // namespace murmlet::platform
