// The X server's side of the displays, pointer and workspace tables, against a private Xvfb.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/child_process.h"
#include "platform/displays.h"
#include "platform/workspace.h"
#include "support/eventually.h"
#include "support/scoped_env.h"

namespace murmlet {
namespace {

using testing::ScopedEnv;

// A virtual X server on a free display number, with one 1280 × 800 screen, for the test suite.
class XServer {
 public:
  // A failed start, a closed output or a passed deadline leaves name_ empty instead of throwing;
  // SetUp looks at name() and fails the test there.
  XServer() {
    // With -displayfd 1 Xvfb picks a free display number itself and writes it to standard output,
    // which is why that stream is a pipe.
    platform::ChildLaunch spec{.program = "Xvfb",
                               .arguments = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                               .standard_output = platform::ChildStream::Pipe};
    auto started = platform::spawn_child(spec);
    if (!started) return;
    server_ = std::move(*started);
    // Xvfb writes the display number it chose, then a line feed, once it accepts clients.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + testing::kProcessWaitBound;
    // The number can arrive in pieces, and "9" may be the start of "99", so bytes are gathered
    // until the line feed. Each poll lasts at most 100 ms, which brings the loop back to its
    // deadline even when Xvfb stays silent.
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      pollfd ready{server_.standard_output.fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char bytes[32];
      ssize_t got = ::read(server_.standard_output.fd, bytes, sizeof bytes);
      if (got > 0) number.append(bytes, static_cast<std::size_t>(got));
      // End of file: the output is closed and no number can follow. Poll would report this state
      // at once every time, so without the break the loop would spin until the deadline.
      if (got == 0) break;
    }
    if (number.find('\n') == std::string::npos) return;
    // The output "99" and a line feed gives the name ":99".
    name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~XServer() { (void)platform::kill_and_reap_child(server_); }

  const std::optional<std::string>& name() const { return name_; }

 private:
  platform::ChildProcess server_;
  std::optional<std::string> name_;
};

// One server is started for the whole suite, while each test opens its own connection to it in
// SetUp and closes it in TearDown.
struct X11Desktop : ::testing::Test {
  static inline XServer* server = nullptr;
  static void SetUpTestSuite() { server = new XServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // Optional because the display name is known only in SetUp. GoogleTest makes a new fixture for
  // each test, so the variable is set anew each time.
  std::optional<ScopedEnv> display;
  Display* own = nullptr;  // the test's own connection, as another client of the desktop

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, but TearDown still runs, hence
    // its check for a null connection.
    ASSERT_TRUE(server->name().has_value()) << "Xvfb did not start";
    display.emplace("DISPLAY", server->name()->c_str());
    own = XOpenDisplay(server->name()->c_str());
    ASSERT_NE(own, nullptr);
  }
  void TearDown() override {
    if (own != nullptr) XCloseDisplay(own);
  }

  Window root() const { return DefaultRootWindow(own); }

  // Xlib takes items of format 32 as an array of long, even where long has 64 bits, so the values
  // must not be packed into 32-bit integers.
  void set_cardinals(Window window, const char* name, Atom type, std::initializer_list<long> values) {
    std::vector<long> items(values);
    XChangeProperty(own, window, XInternAtom(own, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    // Xlib only buffers the property request. The sync sends it and waits until the server has
    // handled it, so a read over another connection sees the new value.
    XSync(own, False);
  }
};

TEST_F(X11Desktop, MonitorsWithTheirWorkAreaAndScale) {
  auto monitors = platform::x11_display_system().monitors();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].bounds, (platform::PixelRect{0, 0, 1280, 800}));
  EXPECT_EQ((*monitors)[0].work_area, (platform::PixelRect{0, 0, 1280, 800}));
  EXPECT_EQ((*monitors)[0].scale, 1.0);

  // A panel of 32 pixels along the top, as a window manager publishes it.
  set_cardinals(root(), "_NET_WORKAREA", XA_CARDINAL, {0, 32, 1280, 768});
  ScopedEnv scale("GDK_SCALE", "2");
  monitors = platform::x11_display_system().monitors();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 1u);
  // The work area stays in screen pixels although the scale is now 2: the height is 800 - 32 =
  // 768, not half of that.
  EXPECT_EQ((*monitors)[0].work_area, (platform::PixelRect{0, 32, 1280, 768}));
  EXPECT_EQ((*monitors)[0].scale, 2.0);
}

TEST_F(X11Desktop, PointerWhereItWasMovedAndNoButtonHeld) {
  // With no source window and the root as destination, 300 and 200 are absolute screen
  // coordinates.
  XWarpPointer(own, None, root(), 0, 0, 0, 0, 300, 200);
  XSync(own, False);
  platform::DisplaySystem system = platform::x11_display_system();
  EXPECT_EQ(system.pointer(), (platform::PointerPixels{300, 200}));
  EXPECT_FALSE(system.button_pressed(platform::MouseButton::Left));
  EXPECT_FALSE(system.button_pressed(platform::MouseButton::Right));
}

TEST_F(X11Desktop, FrontmostApplicationAndActivationThroughTheWindowManager) {
  platform::Workspace workspace = platform::x11_workspace();
  EXPECT_FALSE(workspace.frontmost_pid().has_value());

  // The window is never mapped: the lookups below go by its properties, not by what is on the
  // screen.
  Window window = XCreateSimpleWindow(own, root(), 0, 0, 100, 100, 0, 0, 0);
  set_cardinals(window, "_NET_WM_PID", XA_CARDINAL, {4242});
  set_cardinals(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(window)});
  EXPECT_EQ(workspace.frontmost_pid(), std::optional<pid_t>(4242));

  // The test stands in for the window manager, which receives the activation request.
  set_cardinals(root(), "_NET_CLIENT_LIST", XA_WINDOW, {static_cast<long>(window)});
  // Selecting SubstructureRedirectMask on the root is what makes a client the window manager. It
  // must be in force before activate is called, or the request would be sent while nobody listens
  // for it.
  XSelectInput(own, root(), SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(own, False);
  // No window in the client list carries the id 9999, so there is nothing to ask for.
  EXPECT_FALSE(workspace.activate(9999));
  ASSERT_TRUE(workspace.activate(4242));
  XEvent event{};
  const bool received = testing::eventually(
      [&] {
        // XNextEvent blocks on an empty queue, so it is called only while XPending reports events.
        // Other events are passed over, and event keeps the matching one for the checks below.
        while (XPending(own) > 0) {
          XNextEvent(own, &event);
          if (event.type == ClientMessage &&
              event.xclient.message_type == XInternAtom(own, "_NET_ACTIVE_WINDOW", False)) {
            return true;
          }
        }
        return false;
      },
      testing::kProcessWaitBound);
  ASSERT_TRUE(received) << "the activation request at the window manager";
  EXPECT_EQ(event.xclient.window, window);
  // The first data item tells the window manager who asks; 2 stands for a pager or a similar tool
  // that acts for the user.
  EXPECT_EQ(event.xclient.data.l[0], 2);
}

TEST_F(X11Desktop, AWindowOfAClientOnAnotherMachineHasNoLocalProcess) {
  platform::Workspace workspace = platform::x11_workspace();
  // Zeroed, and one byte longer than what gethostname may fill, so the name ends in a NUL even if
  // it is cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    std::optional<std::string> machine;
    std::optional<pid_t> frontmost;
  };
  // The process id is 4242 in all three cases and only the machine differs. A window without a
  // machine name counts as local, as does one with this host's name; an id from another machine
  // would point at an unrelated local process, so it yields none.
  for (const Case& c : {Case{std::nullopt, 4242}, Case{std::string(host), 4242},
                        Case{std::string("elsewhere.invalid"), std::nullopt}}) {
    Window window = XCreateSimpleWindow(own, root(), 0, 0, 100, 100, 0, 0, 0);
    set_cardinals(window, "_NET_WM_PID", XA_CARDINAL, {4242});
    if (c.machine) {
      XChangeProperty(own, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(c.machine->data()), static_cast<int>(c.machine->size()));
    }
    set_cardinals(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(window)});
    EXPECT_EQ(workspace.frontmost_pid(), c.frontmost) << c.machine.value_or("(not set)");
    XDestroyWindow(own, window);
  }
}

TEST(ProcessLiveness, RunningUntilEndedEvenBeforeReaped) {
  platform::Workspace workspace = platform::x11_workspace();
  EXPECT_TRUE(workspace.is_running(::getpid()));
  // Zero names no single process, and kill would take it as the caller's own process group, so it
  // must not count as running.
  EXPECT_FALSE(workspace.is_running(0));
  auto child = platform::spawn_child(platform::ChildLaunch{.program = "true"});
  ASSERT_TRUE(child.has_value());
  // Ended but not yet reaped: a zombie has ended.
  EXPECT_TRUE(testing::eventually([&] { return !workspace.is_running(child->pid); }, testing::kProcessWaitBound))
      << "the child's end";
  // Copied first, so that the last check does not depend on what kill_and_reap_child leaves in the
  // child.
  pid_t pid = child->pid;
  ASSERT_TRUE(platform::kill_and_reap_child(*child));
  EXPECT_FALSE(workspace.is_running(pid));
}

}  // namespace
}  // namespace murmlet
