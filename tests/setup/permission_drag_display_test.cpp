// The drag of the permission helper's icon with the desktop backend, on a virtual X server whose
// pointer the test presses and releases itself.

#include <gtest/gtest.h>

#include "setup/permission_drag.h"
#include "setup/permission_status.h"
#include "shell/app.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/running_shell.h"
#include "support/x11_pointer.h"
#include "support/xvfb_display.h"

namespace murmlet {
namespace {

TEST(PermissionDragDisplay, StartsADragWhileTheLeftButtonIsHeld) {
  testing::XvfbDisplay display;
  testing::SessionBus bus;
  // The virtual display and bus must be in place before the shell starts, because the Gtk backend
  // opens its display when it is initialised.
  testing::use_virtual_desktop(display, bus);
  testing::RunningShell shell({}, {}, shell::ShellBackend::Gtk);
  Result<shell::Window> helper =
      shell::create_window(shell.app(), shell::WindowOptions{.label = std::string(kPermissionHelperLabel),
                                                             .url = "index.html?view=permission&kind=accessibility",
                                                             .inner_size = {520, 192},
                                                             .position = shell::LogicalPosition{100, 100}});
  ASSERT_TRUE(helper) << helper.error().message;
  // Runs the drag on the shell's main thread and hands its result back to the test.
  auto drag = [&] {
    return shell::run_result_on_main(shell.app(),
                                     [app = shell.app()] { return permission_drag(app, kPermissionHelperLabel); });
  };

  // The test has not pressed the button yet, so this call must be refused.
  Result<void> released = drag();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, "Hold the icon and drag it into the list.");

  // At a scale of one the helper covers x 100 to 620 and y 100 to 292, so this press lands on it.
  ASSERT_TRUE(testing::set_left_button_at(display.name(), 200, 150, true));
  Result<void> held = drag();
  EXPECT_TRUE(held) << held.error().message;
  // Releases the button so that it is not still held when the window and shell are torn down.
  ASSERT_TRUE(testing::set_left_button_at(display.name(), 220, 160, false));
}

}  // namespace
}  // namespace murmlet
