#pragma once
// What only a window's native handle offers: the attributes that make a small window float above
// every other like a menu or a badge without taking the focus, and the window's physical metrics
// (scale factor, outer position and size) that placement under the pointer needs.
//
// The attributes keep the macOS window server's vocabulary, which the rest of the program was
// written against; a backend maps them onto its window manager's hints (keep above, sticky,
// skip taskbar and pager, shown without focus). The headless backend records them in the
// window's state.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "shell/windows.h"

namespace murmlet::shell {

inline constexpr int kPopUpMenuWindowLevel = 101;

// Bits of the collection behaviour.
inline constexpr std::uint32_t kJoinsAllSpaces = 1;
inline constexpr std::uint32_t kStationary = 16;
inline constexpr std::uint32_t kIgnoresCycle = 64;
inline constexpr std::uint32_t kFullScreenAuxiliary = 256;

struct NativeWindowAttributes {
  std::optional<int> level;
  std::optional<bool> hides_on_deactivate;
  std::optional<bool> movable;
  std::optional<std::uint32_t> collection_behavior;
  // Shown in front of every other window without activating the application.
  bool order_front_regardless = false;
};

// Applies the attributes given, in the order of the record's fields. Runs on the main thread
// only, where the native window lives: called elsewhere, or when the window is gone, it fails
// and changes nothing.
Result<void> apply_native_window_attributes(const Window& window, const NativeWindowAttributes& attributes);

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// Physical pixels per logical point of the monitor the window is on.
Result<double> window_scale_factor(const Window& window);
// The top-left corner of the window's frame, in physical pixels.
Result<PhysicalPosition> window_outer_position(const Window& window);
// The size of the window's frame, in physical pixels.
Result<PhysicalSize> window_outer_size(const Window& window);

}  // namespace murmlet::shell
