// The paste keystroke and the clipboard reads on a private Xvfb. The test plays the window
// manager and the application in front: its window has the focus, and on Ctrl+V it asks for the
// clipboard as any text field would.

#include <poll.h>

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "platform/clipboard.h"
#include "platform/paste_keys.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/xvfb_display.h"

namespace murmlet {
namespace {

struct X11Paste : ::testing::Test {
  static inline testing::XvfbDisplay* server = nullptr;
  static void SetUpTestSuite() { server = new testing::XvfbDisplay(); }
  static void TearDownTestSuite() {
    platform::stop_clipboard_owner();
    delete server;
    server = nullptr;
  }

  std::optional<testing::ScopedEnv> display;
  Display* own = nullptr;
  Window field = None;

  void SetUp() override {
    display.emplace("DISPLAY", server->name().c_str());
    platform::clipboard_backend_slot().replace(platform::x11_clipboard_backend());
    platform::keyboard_input_slot().replace(platform::x11_keyboard_input());
    own = XOpenDisplay(server->name().c_str());
    ASSERT_NE(own, nullptr);
    field = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 200, 40, 0, 0, 0);
    XSelectInput(own, field, KeyPressMask | KeyReleaseMask);
    XMapWindow(own, field);
    XSync(own, False);
    XSetInputFocus(own, field, RevertToParent, CurrentTime);
    XSync(own, False);
  }
  void TearDown() override {
    platform::stop_clipboard_owner();
    if (own != nullptr) XCloseDisplay(own);
  }

  // The next event of `type`, which the X server sends once it has handled another client's
  // request: as long as a loaded machine may take to run the server.
  std::optional<XEvent> next_event(int type) {
    auto deadline = std::chrono::steady_clock::now() + testing::kProcessWaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(own) > 0) {
        XEvent event;
        XNextEvent(own, &event);
        if (event.type == type) return event;
      }
      pollfd readable{ConnectionNumber(own), POLLIN, 0};
      (void)::poll(&readable, 1, 10);
    }
    return std::nullopt;
  }

  // What the focused field pastes: on a key press of "v" with Control held, the clipboard's
  // text as UTF8_STRING.
  std::optional<std::string> pasted() {
    for (;;) {
      std::optional<XEvent> press = next_event(KeyPress);
      if (!press) return std::nullopt;
      KeySym keysym = XLookupKeysym(&press->xkey, 0);
      if (keysym != XK_v || (press->xkey.state & ControlMask) == 0) continue;
      Atom property = XInternAtom(own, "FIELD_PASTE", False);
      XConvertSelection(own, XInternAtom(own, "CLIPBOARD", False), XInternAtom(own, "UTF8_STRING", False), property,
                        field, press->xkey.time);
      std::optional<XEvent> notify = next_event(SelectionNotify);
      if (!notify || notify->xselection.property == None) return std::nullopt;
      Atom type;
      int format;
      unsigned long items, left;
      unsigned char* data = nullptr;
      XGetWindowProperty(own, field, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &left, &data);
      std::string text(reinterpret_cast<const char*>(data), items);
      XFree(data);
      return text;
    }
  }
};

TEST_F(X11Paste, TheFieldInFrontReceivesTheTextThroughTheKeystroke) {
  const std::string text = "Ship it on Friday \xE2\x9C\x93";
  auto count = platform::write_general_pasteboard(text);
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(platform::pasteboard_change_count_now(), *count);
  EXPECT_EQ(platform::read_general_pasteboard(), text);

  std::optional<std::uint16_t> v = platform::find_v_key_code();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, XKeysymToKeycode(own, XK_v));
  EXPECT_EQ(platform::fallback_v_key_code(), v);
  ASSERT_TRUE(platform::post_paste_chord(*v));
  EXPECT_EQ(pasted(), text);
}

TEST_F(X11Paste, VMovedToAnotherKeyIsFoundAndStillPastes) {
  const KeyCode old_v = XKeysymToKeycode(own, XK_v);
  const KeyCode new_v = 200;
  KeySym none[] = {NoSymbol, NoSymbol};
  KeySym v[] = {XK_v, XK_V};
  XChangeKeyboardMapping(own, old_v, 2, none, 1);
  XChangeKeyboardMapping(own, new_v, 2, v, 1);
  XSync(own, False);

  EXPECT_EQ(platform::find_v_key_code(), new_v);
  const std::string text = "moved key";
  ASSERT_TRUE(platform::write_general_pasteboard(text).has_value());
  ASSERT_TRUE(platform::post_paste_chord(new_v));
  // Our own connection learns of the new map before it reads the key.
  std::optional<XEvent> mapped = next_event(MappingNotify);
  ASSERT_TRUE(mapped.has_value()) << "the X server's notice of the new keyboard map";
  XRefreshKeyboardMapping(&mapped->xmapping);
  EXPECT_EQ(pasted(), text);
}

TEST_F(X11Paste, AnotherClientTakingTheClipboardMovesTheCountAndTheText) {
  auto count = platform::write_general_pasteboard("ours");
  ASSERT_TRUE(count.has_value());
  Window other = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(own, XInternAtom(own, "CLIPBOARD", False), other, CurrentTime);
  XSync(own, False);
  EXPECT_TRUE(testing::eventually([&] { return platform::pasteboard_change_count_now() != *count; },
                                  testing::kProcessWaitBound, std::chrono::milliseconds(10)))
      << "the clipboard owner's notice that another client took the clipboard";
  // The new owner answers nothing here, so no text is offered.
  EXPECT_EQ(platform::read_general_pasteboard(), std::nullopt);
}

}  // namespace
}  // namespace murmlet
