#pragma once
// System-wide hot keys: one key chord that reaches the application whatever window has the
// keyboard. On Linux the X server's key grabs on the root window serve; without a display there
// are none. Tests put a fake in place.

#include <cstdint>
#include <functional>
#include <string>

#include "base/process_slot.h"
#include "base/result.h"

namespace murmlet::platform {

enum HotkeyModifier : std::uint8_t {
  kHotkeyShift = 1,
  kHotkeyControl = 2,
  kHotkeyAlt = 4,
  kHotkeySuper = 8,
};

// A chord: modifier bits and the key's X keysym name ("space", "d", "F5").
struct HotkeyChord {
  std::uint8_t modifiers = 0;
  std::string key;
  bool operator==(const HotkeyChord&) const = default;
};

enum class HotkeyAction { Pressed, Released };
using HotkeyHandler = std::function<void(HotkeyAction)>;

struct HotkeyBackend {
  // Whether hot keys can be had at all (a display is there).
  std::function<bool()> available;
  // Takes the chord for the application, replacing the one taken before; `label` is the
  // shortcut as the user wrote it. A refusal's text is the backend's own reason, which the
  // caller puts into its sentence. The handler runs on a thread of the backend and must not
  // block.
  std::function<Result<void>(const HotkeyChord& chord, const std::string& label, HotkeyHandler handler)> grab;
  // Gives the chord taken last back; nothing when none is taken.
  std::function<void()> release;
};

// The X server of $DISPLAY.
HotkeyBackend x11_hotkey_backend();

// The backend in force: the X server's unless a test replaced it.
ProcessSlot<HotkeyBackend>& hotkey_backend_slot();

// Whether the X server knows `key` as a keysym name.
bool is_known_key_name(const std::string& key);

}  // namespace murmlet::platform
