/*
 * Queries an X server over a connection made for each call and copies what it finds into plain
 * structs, so that nothing returned depends on the connection. The window listing walks the root's
 * children while a tolerant error handler is installed, since windows may vanish during the walk.
 */
#include "support/x11_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace murmlet::testing {

namespace {

// A window may be destroyed between the query of the tree and the reading of its attributes;
// the default handler would end the test for it.
int ignore_error(Display*, XErrorEvent*) { return 0; }

std::string window_title(Display* display, Window window) {
  char* name = nullptr;
  // The name belongs to Xlib and is copied before it is freed. A window without a name gives an
  // empty title.
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return {};
  std::string title(name);
  XFree(name);
  return title;
}

}  // namespace

std::optional<std::vector<X11WindowFrame>> top_level_windows(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  Window root = DefaultRootWindow(display);
  Window root_answer = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<X11WindowFrame> frames;
  // The handler is shared by the whole process, so the previous one is kept and put back below.
  XErrorHandler previous = XSetErrorHandler(ignore_error);
  // If the query fails, the result is an empty list; no value at all means that the display could
  // not be opened.
  if (XQueryTree(display, root, &root_answer, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      // A window destroyed since the query is left out.
      if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
      // These windows are children of the root, so their parent-relative positions are also screen
      // positions.
      frames.push_back(X11WindowFrame{
          .id = children[i],
          .title = window_title(display, children[i]),
          .x = attributes.x,
          .y = attributes.y,
          .width = attributes.width,
          .height = attributes.height,
          .mapped = attributes.map_state == IsViewable,
      });
    }
    if (children != nullptr) XFree(children);
  }
  // Brings in errors still under way while the tolerant handler is installed; after the restore
  // they would reach the previous one.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return frames;
}

std::optional<X11ScreenSize> screen_size(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  const int screen = DefaultScreen(display);
  X11ScreenSize size{DisplayWidth(display, screen), DisplayHeight(display, screen)};
  XCloseDisplay(display);
  return size;
}

}  // namespace murmlet::testing
