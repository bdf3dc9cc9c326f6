// The dictation shortcut grabbed on a private Xvfb and pressed through XTest, as a user holding
// the keys would.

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
#include "support/scoped_env.h"
#include "support/xvfb_display.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

struct X11Shortcut : ::testing::Test {
  static inline testing::XvfbDisplay* server = nullptr;
  static void SetUpTestSuite() { server = new testing::XvfbDisplay(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  std::optional<testing::ScopedEnv> display;
  Display* own = nullptr;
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
    unregister_global_shortcut();
    dictation_hotkey_listener_slot().replace({});
    if (own != nullptr) XCloseDisplay(own);
  }

  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(own, XKeysymToKeycode(own, keysym), down ? True : False, CurrentTime);
    XSync(own, False);
  }

  // Holds Ctrl+Alt+M down for a second with the server's auto-repeat on, then lets go.
  void hold_chord() {
    XAutoRepeatOn(own);
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_m, true);
    std::this_thread::sleep_for(1s);
    key(XK_m, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
  }

  std::vector<platform::HotkeyAction> events_after_settling() {
    std::this_thread::sleep_for(300ms);
    std::scoped_lock hold(mutex);
    return std::exchange(seen, {});
  }
};

TEST_F(X11Shortcut, AHeldChordIsOnePressAndOneReleaseAlsoWithNumLockOn) {
  ASSERT_TRUE(register_global_shortcut("Ctrl + Alt + M").has_value());
  const std::vector<platform::HotkeyAction> once = {platform::HotkeyAction::Pressed, platform::HotkeyAction::Released};
  hold_chord();
  EXPECT_EQ(events_after_settling(), once);

  XkbLockModifiers(own, XkbUseCoreKbd, Mod2Mask, Mod2Mask);
  XSync(own, False);
  hold_chord();
  EXPECT_EQ(events_after_settling(), once);
  XkbLockModifiers(own, XkbUseCoreKbd, Mod2Mask, 0);
  XSync(own, False);
}

TEST_F(X11Shortcut, AChordAnotherClientHoldsIsRefusedWithTheTextAsWritten) {
  const unsigned int locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (unsigned int lock : locks) {
    XGrabKey(own, XKeysymToKeycode(own, XK_j), ControlMask | Mod1Mask | lock, DefaultRootWindow(own), True,
             GrabModeAsync, GrabModeAsync);
  }
  XSync(own, False);
  const std::string reason = "another application already grabbed this key combination (BadAccess).";
  for (const std::string text : {"Ctrl+Alt+J", "Ctrl + Alt + J"}) {
    Result<void> registered = register_global_shortcut(text);
    ASSERT_FALSE(registered.has_value()) << text;
    EXPECT_EQ(registered.error().message, "Cannot register " + text + ". Another app may be using it: " + reason);
  }
  EXPECT_EQ(register_global_shortcut("Ctrl + Nope").error().message, "Invalid keyboard shortcut: Ctrl+Nope");
}

}  // namespace
}  // namespace murmlet
