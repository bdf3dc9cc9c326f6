// The dictation shortcut grabbed on a private Xvfb and pressed through XTest, as a user holding
// the keys would.

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "dictation/global_shortcut.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/xvfb_display.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// The suite shares one X server, while each test gets its own connection, listener and list of
// actions. `own` is a second client beside the code under test: it fakes the user's keys in one
// test and holds rival grabs in the other.
struct X11Shortcut : ::testing::Test {
  static inline testing::XvfbDisplay* server = nullptr;
  static void SetUpTestSuite() { server = new testing::XvfbDisplay(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  std::optional<testing::ScopedEnv> display;
  Display* own = nullptr;
  // Held at each access to `seen`, so the listener may append from another thread while the test
  // polls the counts.
  std::mutex mutex;
  std::vector<platform::HotkeyAction> seen;

  void SetUp() override {
    display.emplace("DISPLAY", server->name().c_str());
    platform::hotkey_backend_slot().replace(platform::x11_hotkey_backend());
    dictation_hotkey_listener_slot().replace([this](platform::HotkeyAction action) {
      std::scoped_lock hold(mutex);
      seen.push_back(action);
    });
    own = XOpenDisplay(server->name().c_str());
    ASSERT_NE(own, nullptr);
  }
  void TearDown() override {
    // The listener captures `this`, so the shortcut goes first and then the listener, both before
    // the fixture is destroyed.
    unregister_global_shortcut();
    dictation_hotkey_listener_slot().replace({});
    // TearDown also runs after the assertion in SetUp failed, and XCloseDisplay must not get a
    // null display.
    if (own != nullptr) XCloseDisplay(own);
  }

  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(own, XKeysymToKeycode(own, keysym), down ? True : False, CurrentTime);
    // XSync returns once the server has handled the event, so a following check or key call starts
    // from the new key state.
    XSync(own, False);
  }

  std::size_t seen_count(platform::HotkeyAction action) {
    std::scoped_lock hold(mutex);
    return static_cast<std::size_t>(std::ranges::count(seen, action));
  }

  // Holds Ctrl+Alt+M down with the server's auto-repeat on, once pressed for a second, well past
  // the repeat's delay, in which no second press may show; then lets go.
  void hold_chord() {
    XAutoRepeatOn(own);
    // The modifiers go down first, so that M's press already carries Control and Alt in its state.
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_m, true);
    EXPECT_TRUE(testing::eventually([&] { return seen_count(platform::HotkeyAction::Pressed) >= 1; },
                                    testing::kProcessWaitBound))
        << "the chord's press";
    EXPECT_TRUE(testing::stays_false([&] { return seen_count(platform::HotkeyAction::Pressed) > 1; }, 1s))
        << "the held key's repeats pressed the chord again";
    key(XK_m, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
  }

  // What the listener saw, once the chord's release has reached it.
  std::vector<platform::HotkeyAction> events_once_released() {
    EXPECT_TRUE(testing::eventually([&] { return seen_count(platform::HotkeyAction::Released) >= 1; },
                                    testing::kProcessWaitBound))
        << "the chord's release";
    std::scoped_lock hold(mutex);
    // Emptying the list lets a second hold_chord start from zero. Otherwise the first hold's press
    // would already meet its wait, and the second press would count as a repeat.
    return std::exchange(seen, {});
  }
};

TEST_F(X11Shortcut, AHeldChordIsOnePressAndOneReleaseAlsoWithNumLockOn) {
  ASSERT_TRUE(register_global_shortcut("Ctrl + Alt + M").has_value());
  const std::vector<platform::HotkeyAction> once = {platform::HotkeyAction::Pressed, platform::HotkeyAction::Released};
  hold_chord();
  EXPECT_EQ(events_once_released(), once);

  // An X key grab matches the modifier state exactly. With Mod2 locked, Ctrl+Alt+M arrives as
  // Control, Mod1 and Mod2 together, which a grab on Control and Mod1 alone would miss.
  XkbLockModifiers(own, XkbUseCoreKbd, Mod2Mask, Mod2Mask);
  XSync(own, False);
  hold_chord();
  EXPECT_EQ(events_once_released(), once);
  // Mod2Mask says which lock to change and 0 clears it. The server outlives this test, so a lock
  // left on would reach the next one.
  XkbLockModifiers(own, XkbUseCoreKbd, Mod2Mask, 0);
  XSync(own, False);
}

TEST_F(X11Shortcut, AChordAnotherClientHoldsIsRefusedWithTheTextAsWritten) {
  // Each combination of Caps Lock and Mod2 is a grab of its own, so the rival client takes all
  // four.
  const unsigned int locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (unsigned int lock : locks) {
    XGrabKey(own, XKeysymToKeycode(own, XK_j), ControlMask | Mod1Mask | lock, DefaultRootWindow(own), True,
             GrabModeAsync, GrabModeAsync);
  }
  // The grabs must be in force before the registration, which does not go through `own`, tries the
  // same keys.
  XSync(own, False);
  const std::string reason = "another application already grabbed this key combination (BadAccess).";
  for (const std::string text : {"Ctrl+Alt+J", "Ctrl + Alt + J"}) {
    Result<void> registered = register_global_shortcut(text);
    ASSERT_FALSE(registered.has_value()) << text;
    EXPECT_EQ(registered.error().message, "Cannot register " + text + ". Another app may be using it: " + reason);
  }
  // Text that cannot be parsed is reported in a tidied form, without the spaces around the plus,
  // unlike the refused grab above.
  EXPECT_EQ(register_global_shortcut("Ctrl + Nope").error().message, "Invalid keyboard shortcut: Ctrl+Nope");
}

}  // namespace
}  // namespace murmlet
