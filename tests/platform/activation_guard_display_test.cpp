// The activation guard in the desktop backend, on a virtual X server where the test plays the
// window manager: it advertises _NET_ACTIVE_WINDOW, as window managers do, and counts the
// activation requests the application sends it.

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/activation_guard.h"
#include "shell/app.h"
#include "shell/native_window.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/running_shell.h"
#include "support/xvfb_display.h"

namespace murmlet::shell {
namespace {

using namespace std::chrono_literals;

class GuardedDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new testing::XvfbDisplay();
    bus_ = new testing::SessionBus();
    testing::use_virtual_desktop(*display_, *bus_);
    manager_ = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(manager_, nullptr);
    // The supporting-window check and the supported list that tell the toolkit a window manager
    // handles activation requests; set before the toolkit opens the display.
    ::Window root = DefaultRootWindow(manager_);
    ::Window check = XCreateSimpleWindow(manager_, root, 0, 0, 1, 1, 0, 0, 0);
    Atom supporting = XInternAtom(manager_, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(manager_, root, supporting, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
    XChangeProperty(manager_, check, supporting, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
    Atom supported[] = {XInternAtom(manager_, "_NET_ACTIVE_WINDOW", False)};
    XChangeProperty(manager_, root, XInternAtom(manager_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 1);
    XSelectInput(manager_, root, SubstructureNotifyMask);
    XSync(manager_, False);
    shell_ = new testing::RunningShell({}, {}, ShellBackend::Gtk);
  }
  static void TearDownTestSuite() {
    delete shell_;
    if (manager_ != nullptr) XCloseDisplay(manager_);
    delete bus_;
    delete display_;
  }
  // Each test reads only what the desktop sees during it.
  void SetUp() override {
    XSync(manager_, False);
    while (XPending(manager_) > 0) {
      XEvent event{};
      XNextEvent(manager_, &event);
    }
  }
  void TearDown() override {
    while (platform::activation_guard_raised()) platform::lower_activation_guard();
  }

  static const App& app() { return shell_->app(); }

  // Waits for the next activation request; false when none came within the bound.
  static bool next_activation_request(std::chrono::milliseconds bound = testing::kProcessWaitBound) {
    Atom active = XInternAtom(manager_, "_NET_ACTIVE_WINDOW", False);
    return next_event(
        [&](const XEvent& event) { return event.type == ClientMessage && event.xclient.message_type == active; },
        bound);
  }

  // Waits for a top-level window to be mapped; false when none was within the bound.
  static bool next_map(std::chrono::milliseconds bound = testing::kProcessWaitBound) {
    return next_event([](const XEvent& event) { return event.type == MapNotify; }, bound);
  }

  // Whether an event that `wanted` takes reaches the window manager's connection within `bound`;
  // the events before it are dropped.
  template <class Wanted>
  static bool next_event(Wanted&& wanted, std::chrono::milliseconds bound) {
    return testing::eventually(
        [&] {
          while (XPending(manager_) > 0) {
            XEvent event{};
            XNextEvent(manager_, &event);
            if (wanted(event)) return true;
          }
          return false;
        },
        bound);
  }

  static bool guard_down_on_main() {
    auto raised = run_on_main_and_wait(app(), [] { return platform::activation_guard_raised(); });
    return raised.has_value() && !*raised;
  }

  static testing::XvfbDisplay* display_;
  static testing::SessionBus* bus_;
  static Display* manager_;
  static testing::RunningShell* shell_;
};
testing::XvfbDisplay* GuardedDesktop::display_ = nullptr;
testing::SessionBus* GuardedDesktop::bus_ = nullptr;
Display* GuardedDesktop::manager_ = nullptr;
testing::RunningShell* GuardedDesktop::shell_ = nullptr;

TEST_F(GuardedDesktop, WhileRaisedOurWindowsAreShownWithoutAskingForTheFocus) {
  Window window = create_window(app(), WindowOptions{.label = "status", .url = "index.html", .visible = false}).value();
  // Shown and focused with the guard raised: the toolkit asks the window manager for nothing.
  ASSERT_TRUE(run_on_main_without_activation(app(), [window] {
    (void)show_window(window);
    (void)focus_window(window);
  }));
  ASSERT_TRUE(guard_down_on_main());
  ASSERT_TRUE(hide_window(window));

  // With the guard down the same operations ask for the focus. The application's requests reach
  // the window manager in the order it made them, so a request made while guarded would be the
  // first one seen here.
  ASSERT_TRUE(show_window(window));
  ASSERT_TRUE(focus_window(window));
  ASSERT_TRUE(next_activation_request());
  XSync(manager_, False);
  EXPECT_FALSE(next_activation_request(300ms)) << "an activation request was sent while the guard was raised";
}

TEST_F(GuardedDesktop, AStatusWindowOrderedToTheFrontAppearsOnTheDesktop) {
  Window window =
      create_window(
          app(),
          WindowOptions{.label = "cursor", .url = "index.html", .visible = false, .focused = false, .focusable = false})
          .value();
  ASSERT_TRUE(run_on_main_without_activation(app(), [window] {
    (void)apply_native_window_attributes(window, NativeWindowAttributes{.order_front_regardless = true});
  }));
  EXPECT_TRUE(next_map());
  EXPECT_TRUE(window_state(window).value().visible);
  ASSERT_TRUE(guard_down_on_main());
}

}  // namespace
}  // namespace murmlet::shell
