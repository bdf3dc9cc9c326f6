/*
 * Sets the active-window property on the root and moves the input focus over one short-lived
 * connection, syncing before it closes.
 */
#include "support/x11_window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmlet::testing {

bool activate_window(const std::string& display_name, std::uint64_t window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  // Xlib takes format 32 data as an array of long, even where long has 64 bits.
  long active = static_cast<long>(window);
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
  XSetInputFocus(display, static_cast<Window>(window), RevertToParent, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace murmlet::testing
