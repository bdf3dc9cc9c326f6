#pragma once
// The displays, the mouse pointer, the mouse buttons and the held modifier keys, behind one small
// table of operations: the real one asks the X server (XRandR monitors, XQueryPointer, the XKB
// state); tests put a scripted fake in its place (tests/support/fake_desktop.h).
//
// Everything here is in physical pixels of the X screen, whose origin is the root window's
// top-left corner; the shell's window coordinates use the same origin. A display's scale is the
// number of pixels per logical point, as the toolkit applies it (GDK_SCALE), at least 1.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/process_slot.h"

namespace murmlet::platform {

struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct ScreenMonitor {
  PixelRect bounds;
  // The part not taken by panels and docks; the bounds when the desktop does not say.
  PixelRect work_area;
  double scale = 1.0;
  bool primary = false;
  bool operator==(const ScreenMonitor&) const = default;
};

struct PointerPixels {
  double x = 0;
  double y = 0;
  bool operator==(const PointerPixels&) const = default;
};

enum class MouseButton { Left, Right };

struct DisplaySystem {
  // The active monitors in the system's order; none when the query fails.
  std::function<std::optional<std::vector<ScreenMonitor>>()> monitors;
  // Where the pointer is; none when it cannot be read.
  std::function<std::optional<PointerPixels>()> pointer;
  // Whether the button is held down right now.
  std::function<bool(MouseButton)> button_pressed;
  // Whether Shift, Control, Option (Alt) or Command (Super) is held down right now.
  std::function<bool()> modifier_keys_held;
};

// The X server named by DISPLAY, reached over one connection opened on first use. With no
// display every query fails (no monitors, no pointer, no button down).
DisplaySystem x11_display_system();

// The table in use: the X server's unless replaced for the process (tests).
ProcessSlot<DisplaySystem>& display_system_slot();
DisplaySystem display_system();
// The table's modifier query; false when the table has none.
bool modifier_keys_held();

}  // namespace murmlet::platform
