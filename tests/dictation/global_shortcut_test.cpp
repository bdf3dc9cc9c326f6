/*
 * Checks the reading of shortcut text into a modifier mask plus one key name, and the registration
 * of the result with a hotkey backend. The last test puts lambdas into the backend and listener
 * slots, so it sees the chord that was grabbed and can send presses through the handler the
 * backend was given.
 */
#include "dictation/global_shortcut.h"

#include <gtest/gtest.h>

namespace murmlet {
namespace {

using platform::HotkeyChord;

TEST(GlobalShortcut, ParsesModifiersAndOneKey) {
  struct Case {
    std::string text;
    HotkeyChord chord;
  };
  // Letter case and spaces around the plus sign don't matter, and keys come out under the
  // platform's names: Enter becomes Return, pageup becomes Prior, D becomes d. A key without
  // modifiers is accepted, as F24 shows.
  const std::vector<Case> cases = {
      {"Ctrl+Space", {platform::kHotkeyControl, "space"}},
      {"CommandOrControl+Shift+D", {platform::kHotkeyControl | platform::kHotkeyShift, "d"}},
      {"Option+F5", {platform::kHotkeyAlt, "F5"}},
      {"Cmd + Enter", {platform::kHotkeySuper, "Return"}},
      {"F24", {0, "F24"}},
      {"alt+pageup", {platform::kHotkeyAlt, "Prior"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto chord = parse_shortcut(c.text);
    ASSERT_TRUE(chord.has_value()) << chord.error().message;
    EXPECT_EQ(*chord, c.chord);
    EXPECT_TRUE(platform::is_known_key_name(chord->key));
  }
}

TEST(GlobalShortcut, RefusesWhatIsNotOneChord) {
  // F0 and F25 lie outside the function keys. No key, two keys, a repeated modifier and an unknown
  // name are refused as well.
  for (std::string text : {"", "Ctrl+", "Ctrl+Ctrl+A", "Ctrl+A+B", "Hyper+A", "F25", "F0", "Ctrl+Spacebar"}) {
    SCOPED_TRACE(text);
    auto chord = parse_shortcut(text);
    ASSERT_FALSE(chord.has_value());
    EXPECT_EQ(chord.error().message, "Invalid keyboard shortcut: " + text);
  }
}

TEST(GlobalShortcut, RegistersThroughTheBackendAndForwardsPresses) {
  std::optional<HotkeyChord> grabbed;
  platform::HotkeyHandler handler;
  ScopedSlotValue hotkeys(platform::hotkey_backend_slot(), platform::HotkeyBackend{
                                                               .available = [] { return true; },
                                                               .grab = [&](const HotkeyChord& chord, const std::string&,
                                                                           platform::HotkeyHandler h) -> Result<void> {
                                                                 grabbed = chord;
                                                                 handler = std::move(h);
                                                                 return ok();
                                                               },
                                                               .release = [] {},
                                                           });
  std::vector<platform::HotkeyAction> seen;
  ScopedSlotValue listener(dictation_hotkey_listener_slot(),
                           [&](platform::HotkeyAction action) { seen.push_back(action); });
  // Has to come before the handler calls, because grab fills handler during registration.
  EXPECT_TRUE(register_global_shortcut("Ctrl+Shift+Space").has_value());
  ASSERT_TRUE(grabbed.has_value());
  EXPECT_EQ(*grabbed, (HotkeyChord{platform::kHotkeyControl | platform::kHotkeyShift, "space"}));
  handler(platform::HotkeyAction::Pressed);
  handler(platform::HotkeyAction::Released);
  EXPECT_EQ(seen, (std::vector{platform::HotkeyAction::Pressed, platform::HotkeyAction::Released}));
  // Text that doesn't parse fails with the parser's own message.
  EXPECT_EQ(register_global_shortcut("Ctrl+Nope").error().message, "Invalid keyboard shortcut: Ctrl+Nope");
}

}  // namespace
}  // namespace murmlet
