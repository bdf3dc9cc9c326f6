#pragma once
// The dictation shortcut: the `hotkey` setting parsed into a key chord and registered as a
// system-wide hot key.
#include <functional>
#include <string>
#include <string_view>

#include "base/process_slot.h"
#include "base/result.h"
#include "platform/global_hotkeys.h"

namespace murmlet {

// "Ctrl+Space", "CommandOrControl+Shift+D", "Alt+F5": modifiers and one key joined by "+".
// Anything else is "Invalid keyboard shortcut: " and the text.
Result<platform::HotkeyChord> parse_shortcut(std::string_view text);

// False without a display to take hot keys from (a headless run).
bool global_shortcuts_available();

// Parses `shortcut` with every space removed and registers it in place of the one registered
// before. Its presses and releases go to the dictation's hot key listener. A refusal reads
// "Cannot register " + `shortcut` as given + ". Another app may be using it: " + the reason.
Result<void> register_global_shortcut(std::string_view shortcut);

// Gives the registered shortcut back, if one is registered.
void unregister_global_shortcut();

// Where the dictation shortcut's presses and releases go; none until dictation listens.
ProcessSlot<platform::HotkeyHandler>& dictation_hotkey_listener_slot();

}  // namespace murmlet
