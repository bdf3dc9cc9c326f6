// The real program on a virtual X server: the main window with the embedded front end, the page
// calling through the bridge, a second launch handing over, and a clean quit.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/page_view.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "support/xvfb_display.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct DesktopSandbox {
  testing::XvfbDisplay display;
  testing::SessionBus bus;
  TempDir home;
  TempDir data;

  std::map<std::string, std::string> environment() const {
    return {
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", ""},
        {"MURMLET_DATA_DIR", data.path().string()},
        {"DISPLAY", display.name()},
        {"WAYLAND_DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        // The accessibility bridge would start a bus of its own beside the test's.
        {"NO_AT_BRIDGE", "1"},
        {"MURMLET_TRACE_PAGE_CALLS", "1"},
        {"MURMLET_TRACE_PAGE_VIEWS", "1"},
    };
  }
};

using testing::eventually;
using testing::kProcessWaitBound;

TEST(DesktopApplication, ASecondLaunchBringsUpTheMainWindowWhosePageCallsThroughTheBridge) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  DesktopSandbox sandbox;
  testing::RunningProgram first = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sandbox.data / "instance.sock"); }, kProcessWaitBound))
      << "the instance socket; " << first.standard_error_so_far();
  // No window at start: no page has shown anything.
  EXPECT_EQ(first.standard_error_so_far().find("Page view of"), std::string::npos) << first.standard_error_so_far();

  const auto handing_over = std::chrono::steady_clock::now();
  testing::ProgramRun second =
      testing::run_program(MURMLET_BINARY, {MURMLET_BINARY, "--startup"}, sandbox.environment());
  EXPECT_EQ(second.exit_status, 0) << second.standard_error;
  EXPECT_EQ(second.standard_error.find("Murmlet could not start"), std::string::npos) << second.standard_error;
  // The second launch hands over and ends: it does not wait for the window.
  EXPECT_LT(std::chrono::steady_clock::now() - handing_over, kProcessWaitBound);

  // The embedded page loaded in the window `main`, listened for the state and asked for it.
  ASSERT_TRUE(eventually(
      [&] {
        std::string log = first.standard_error_so_far();
        return log.find("Page call from main: event|listen answered.") != std::string::npos &&
               log.find("Page call from main: get_snapshot") != std::string::npos;
      },
      kProcessWaitBound))
      << first.standard_error_so_far();

  // The window shows the page: its frame, with text in it.
  std::optional<testing::PageView> view;
  EXPECT_TRUE(eventually(
      [&] {
        view = testing::latest_page_view(first.standard_error_so_far());
        return view && view->area.starts_with("page-area") && !view->text.empty();
      },
      kProcessWaitBound, 50ms))
      << "the main window's page; " << (view ? view->area + ": " + view->text : "no view reported");

  first.send(SIGTERM);
  std::optional<testing::ProgramRun> ended = first.wait_for_exit(kProcessWaitBound);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  EXPECT_FALSE(std::filesystem::exists(sandbox.data / "instance.sock"));
}

}  // namespace
}  // namespace murmlet
