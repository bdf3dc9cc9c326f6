/*
 * Answers questions about monitors, pointer, buttons and modifier keys by querying the X server,
 * and holds the table of these operations in one process-wide slot. Each query starts from an
 * empty or false result that its callback fills on success, so a failed call needs no separate
 * error path. Callers fetch the table through display_system, which lets a replacement in the slot
 * reach them all.
 */
#include "platform/displays.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/x11_connection.h"

namespace murmlet::platform {

namespace {

// The toolkit scales every window by GDK_SCALE (a whole number) on X11; the displays report
// the same so that points here are the toolkit's logical units.
double toolkit_scale() {
  const char* text = std::getenv("GDK_SCALE");
  if (text == nullptr) return 1.0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // The whole text must be a number from 1 to 16: "2" gives 2.0, while "", "1.5", "2x" and "0"
  // fall back to 1.0.
  if (end == text || *end != '\0' || value < 1 || value > 16) return 1.0;
  return static_cast<double>(value);
}

// Edges are summed in 64 bits because x + width may not fit 32. Bounds 0,0 1920x1080 and area 0,32
// 3840x1048 give 0,32 1920x1048. Rectangles that are apart or merely touch give the all-zero
// rectangle.
PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  std::int64_t left = std::max(a.x, b.x);
  std::int64_t top = std::max(a.y, b.y);
  std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return PixelRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                   static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}

// The window manager's work area of the current desktop (_NET_WORKAREA), when it publishes one.
std::optional<PixelRect> desktop_work_area(Display* display, Window root) {
  auto read_cardinals = [&](const char* name) -> std::vector<long> {
    // True asks for an existing atom without creating one; None means no client has ever named
    // this property.
    Atom property = XInternAtom(display, name, True);
    if (property == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // The length counts 32-bit units, so 1024 is room for 256 desktops of four values. A property
    // of another type or format is treated as absent.
    if (XGetWindowProperty(display, root, property, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) == Success &&
        type == XA_CARDINAL && format == 32 && data != nullptr) {
      // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, so they must not
      // be read as 32-bit integers.
      const long* items = reinterpret_cast<const long*>(data);
      values.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  };
  std::vector<long> areas = read_cardinals("_NET_WORKAREA");
  if (areas.size() < 4) return std::nullopt;
  std::vector<long> current = read_cardinals("_NET_CURRENT_DESKTOP");
  std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current.front());
  if ((desktop + 1) * 4 > areas.size()) desktop = 0;
  // Each desktop has four values, x, y, width and height: desktop 1 starts at index 4.
  const long* area = areas.data() + desktop * 4;
  return PixelRect{static_cast<std::int32_t>(area[0]), static_cast<std::int32_t>(area[1]),
                   static_cast<std::int32_t>(area[2]), static_cast<std::int32_t>(area[3])};
}

std::optional<std::vector<ScreenMonitor>> query_x11_monitors() {
  std::optional<std::vector<ScreenMonitor>> found;
  with_x11_display([&](Display* display) {
    Window root = DefaultRootWindow(display);
    int count = 0;
    // True limits the list to active monitors.
    XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count);
    if (infos == nullptr) return;
    std::optional<PixelRect> work_area = desktop_work_area(display, root);
    double scale = toolkit_scale();
    std::vector<ScreenMonitor> monitors;
    for (int i = 0; i < count; ++i) {
      PixelRect bounds{infos[i].x, infos[i].y, infos[i].width, infos[i].height};
      // The work area is one rectangle for the whole desktop, across monitors, so each monitor
      // takes its own share of it.
      PixelRect usable = work_area ? intersect(bounds, *work_area) : bounds;
      // A monitor wholly outside the work area reports its full bounds, not an empty rectangle.
      if (usable.width <= 0 || usable.height <= 0) usable = bounds;
      monitors.push_back(ScreenMonitor{bounds, usable, scale, infos[i].primary != 0});
    }
    XRRFreeMonitors(infos);
    found = std::move(monitors);
  });
  return found;
}

// Position and button mask come from the same server reply; the pointer and button operations each
// make their own query and use one half.
struct PointerReading {
  PointerPixels position;
  unsigned int buttons = 0;
};

std::optional<PointerReading> query_x11_pointer() {
  std::optional<PointerReading> reading;
  with_x11_display([&](Display* display) {
    Window root_found = None;
    Window child = None;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root_found, &child, &root_x, &root_y, &window_x, &window_y,
                       &mask)) {
      return;  // the pointer is on another screen
    }
    reading = PointerReading{PointerPixels{static_cast<double>(root_x), static_cast<double>(root_y)}, mask};
  });
  return reading;
}

// Shift, Control, Alt (the Option key's place) or Super (the Command key's place) in the
// server's current keyboard state.
bool query_x11_modifiers_held() {
  bool held = false;
  with_x11_display([&](Display* display) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
    // Caps Lock and Num Lock are normally on other modifier bits, so leaving them switched on does
    // not count as a held key.
    held = (state.mods & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) != 0;
  });
  return held;
}

}  // namespace

DisplaySystem x11_display_system() {
  return DisplaySystem{
      .monitors = query_x11_monitors,
      .pointer = []() -> std::optional<PointerPixels> {
        auto reading = query_x11_pointer();
        if (!reading) return std::nullopt;
        return reading->position;
      },
      .button_pressed =
          [](MouseButton button) {
            auto reading = query_x11_pointer();
            if (!reading) return false;
            // X numbers the left button 1 and the right one 3; button 2 is the middle one.
            return (reading->buttons & (button == MouseButton::Left ? Button1Mask : Button3Mask)) != 0;
          },
      .modifier_keys_held = query_x11_modifiers_held,
  };
}

ProcessSlot<DisplaySystem>& display_system_slot() {
  // Built on the first call, which C++ makes thread-safe for a local static, and returned by
  // reference so that a replacement affects later calls.
  static ProcessSlot<DisplaySystem> slot{x11_display_system()};
  return slot;
}

// The caller gets its own table, which stays usable if the slot is replaced meanwhile.
DisplaySystem display_system() { return display_system_slot().get(); }

bool modifier_keys_held() {
  DisplaySystem system = display_system();
  // Calling an empty std::function would throw, so a table without this operation is tested first.
  return system.modifier_keys_held && system.modifier_keys_held();
}

}  // namespace murmlet::platform
