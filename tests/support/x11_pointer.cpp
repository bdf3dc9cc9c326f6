/*
 * Injects pointer input through XTest over a connection opened and closed within each call. The
 * pointer is moved first, so that the button events that follow land at the given point.
 */
#include "support/x11_pointer.h"

#include <cstdlib>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace murmlet::testing {

bool turn_wheel_at(const std::string& display_name, int x, int y, int notches) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  // Screen -1 stands for the screen the pointer is already on.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  // X reports the wheel as buttons: 4 up, 5 down.
  const unsigned int button = notches > 0 ? 5 : 4;
  // Each notch is a press and a release: -3 clicks button 4 three times, and 0 only moves the
  // pointer.
  for (int step = 0; step < std::abs(notches); ++step) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

bool set_left_button_at(const std::string& display_name, int x, int y, bool down) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace murmlet::testing
