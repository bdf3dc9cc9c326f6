/*
 * Turns the text of a shortcut into a key chord and hands the chord to the hot key backend set for
 * the process. A press then travels from the backend through forward_to_dictation to the listener.
 * Backend and listener sit in process-wide slots and may be unset, so each use fetches the current
 * one and tests it before calling.
 */
#include "dictation/global_shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text_utf8.h"

namespace murmlet {

namespace {

struct NamedModifier {
  std::string_view name;
  std::uint8_t bit;
};

// macOS names carry over: Command becomes the Super key, Option the Alt key.
constexpr std::array<NamedModifier, 15> kModifiers = {{
    {"ctrl", platform::kHotkeyControl},
    {"control", platform::kHotkeyControl},
    {"commandorcontrol", platform::kHotkeyControl},
    {"cmdorctrl", platform::kHotkeyControl},
    {"commandorctrl", platform::kHotkeyControl},
    {"shift", platform::kHotkeyShift},
    {"alt", platform::kHotkeyAlt},
    {"option", platform::kHotkeyAlt},
    {"super", platform::kHotkeySuper},
    {"meta", platform::kHotkeySuper},
    {"cmd", platform::kHotkeySuper},
    {"command", platform::kHotkeySuper},
    {"win", platform::kHotkeySuper},
    {"windows", platform::kHotkeySuper},
    {"os", platform::kHotkeySuper},
}};

struct NamedKey {
  std::string_view name;
  std::string_view keysym;
};

constexpr std::array<NamedKey, 18> kKeys = {{
    {"space", "space"},
    {"enter", "Return"},
    {"return", "Return"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Prior"},
    {"pagedown", "Next"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"capslock", "Caps_Lock"},
}};

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::optional<std::string> key_symbol(std::string_view part) {
  std::string lower = ascii_lowercase(part);
  // A letter or digit is its own key symbol in lower case. A plain "f" is taken here, before the
  // function key test.
  if (lower.size() == 1 && std::isalnum(static_cast<unsigned char>(lower[0]))) return lower;
  for (const NamedKey& key : kKeys) {
    if (key.name == lower) return std::string(key.keysym);
  }
  // Reads F1 to F24. For "f12" the number goes 1, then 1 * 10 + 2 = 12, giving "F12"; "f0" and
  // "f25" are refused, and "f05" gives "F5".
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int number = 0;
    for (char c : lower.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 24) return "F" + std::to_string(number);
  }
  return std::nullopt;
}

void forward_to_dictation(platform::HotkeyAction action) {
  // The listener is looked up at each press, so it can be set or replaced after the shortcut is
  // registered. Without one the press is dropped.
  platform::HotkeyHandler listener = dictation_hotkey_listener_slot().get();
  if (listener) listener(action);
}

}  // namespace

Result<platform::HotkeyChord> parse_shortcut(std::string_view text) {
  auto invalid = [&] { return fail("Invalid keyboard shortcut: " + std::string(text)); };
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  // "Ctrl+Shift+D" gives three parts, the last being the key. A text ending in "+" leaves an empty
  // last part, which key_symbol refuses.
  for (;;) {
    std::size_t plus = rest.find('+');
    parts.push_back(trim_spaces(rest.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  platform::HotkeyChord chord;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string lower = ascii_lowercase(parts[i]);
    auto modifier = std::ranges::find_if(kModifiers, [&](const NamedModifier& m) { return m.name == lower; });
    // Repeats are found by bit and not by name, so "Ctrl+Control+A" is refused as well.
    if (modifier == kModifiers.end() || (chord.modifiers & modifier->bit) != 0) return invalid();
    chord.modifiers |= modifier->bit;
  }
  auto key = key_symbol(parts.back());
  if (!key) return invalid();
  chord.key = std::move(*key);
  return chord;
}

bool global_shortcuts_available() {
  platform::HotkeyBackend backend = platform::hotkey_backend_slot().get();
  // A backend that has no `available` function counts as unavailable.
  return backend.available && backend.available();
}

Result<void> register_global_shortcut(std::string_view shortcut) {
  std::string compact(shortcut);
  // With the spaces gone, "Page Up" matches the key name "pageup". A parse error therefore quotes
  // the compact text, while a refusal below quotes the shortcut as given.
  std::erase(compact, ' ');
  platform::HotkeyChord chord = MURMLET_TRY(parse_shortcut(compact));
  platform::HotkeyBackend backend = platform::hotkey_backend_slot().get();
  auto refused = [&](std::string_view reason) {
    return fail("Cannot register " + std::string(shortcut) + ". Another app may be using it: " + std::string(reason));
  };
  if (!backend.grab) return refused("global shortcuts are unavailable.");
  Result<void> grabbed = backend.grab(chord, compact, forward_to_dictation);
  if (!grabbed) return refused(grabbed.error().message);
  return ok();
}

void unregister_global_shortcut() {
  platform::HotkeyBackend backend = platform::hotkey_backend_slot().get();
  if (backend.release) backend.release();
}

ProcessSlot<platform::HotkeyHandler>& dictation_hotkey_listener_slot() {
  // Created on first use, so it is ready whichever caller comes first.
  static ProcessSlot<platform::HotkeyHandler> slot;
  return slot;
}

}  // namespace murmlet
