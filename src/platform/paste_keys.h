#pragma once
// The keyboard as the paste keystroke needs it: the current key map, to find the key that types
// "v", and synthetic key events. The real table asks the X server (XKB for the map, XTest for the
// events); tests put a key-map table and a recorder in its place.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/process_slot.h"

namespace murmlet::platform {

// For each key code from `min_code` on, the keysym the key types without modifiers in the
// keyboard's current group (0 where it types none).
struct KeyMap {
  std::uint16_t min_code = 8;
  std::vector<std::uint32_t> base_keysyms;
};

struct KeyEvent {
  std::uint16_t key_code = 0;
  bool down = false;
  bool operator==(const KeyEvent&) const = default;
};

struct KeyboardInput {
  // The map now; none without a keyboard to ask.
  std::function<std::optional<KeyMap>()> key_map;
  // The first key code that types "v" at any level of any group; this machine's answer when the
  // lookup of the current group finds none.
  std::function<std::optional<std::uint16_t>()> any_v_key_code;
  // The key code of the modifier that turns V into a paste (Control on this desktop).
  std::function<std::optional<std::uint16_t>()> paste_modifier_key_code;
  // Sends the events in order to whatever window has the keyboard; whether all were sent.
  std::function<bool(const std::vector<KeyEvent>& events)> post_key_events;
};

inline constexpr std::uint32_t kKeysymLowerV = 0x76;  // XK_v

// The X server of $DISPLAY.
KeyboardInput x11_keyboard_input();

// The table in force: the X server's unless a test replaced it.
ProcessSlot<KeyboardInput>& keyboard_input_slot();

// The first key code, lowest first, whose base keysym is "v" (a capital V counts too).
std::optional<std::uint16_t> first_key_code_typing_v(const KeyMap& map);

// The same, on the map of the table in force; none when it has no map or no such key.
std::optional<std::uint16_t> find_v_key_code();

// The table's own answer for V when the lookup finds nothing; none without one.
std::optional<std::uint16_t> fallback_v_key_code();

// The paste chord for `v_key_code`: modifier down, V down, V up, modifier up. False, and nothing
// sent, when the table has no paste modifier or `v_key_code` is none of the keyboard's (0).
bool post_paste_chord(std::uint16_t v_key_code);

}  // namespace murmlet::platform
