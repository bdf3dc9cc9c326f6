// The real program on a virtual X server: the main window with the embedded front end, the page
// calling through the bridge, a second launch handing over, and a clean quit.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "platform/png_image.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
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
    };
  }
};

using testing::eventually;

platform::RgbaImage screenshot(const DesktopSandbox& sandbox) {
  testing::ProgramRun shot = testing::run_program(
      "/usr/bin/import", {"import", "-display", sandbox.display.name(), "-window", "root", "png:-"});
  EXPECT_EQ(shot.exit_status, 0) << shot.standard_error;
  return platform::decode_png(shot.standard_output).value_or(platform::RgbaImage{});
}

// Pixels of the page's light background, and dark pixels (its text) inside their bounds.
struct PageInk {
  std::size_t background = 0;
  std::size_t ink = 0;
};

PageInk measure_page(const platform::RgbaImage& image) {
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p =
        reinterpret_cast<const unsigned char*>(image.pixels.data()) + (std::size_t(y) * image.width + x) * 4;
    return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
  };
  std::uint32_t left = image.width, right = 0, top = image.height, bottom = 0;
  PageInk found;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (pixel(x, y) > 230) {
        ++found.background;
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  }
  for (std::uint32_t y = top; y <= bottom && y < image.height; ++y) {
    for (std::uint32_t x = left; x <= right && x < image.width; ++x) found.ink += pixel(x, y) < 120 ? 1 : 0;
  }
  return found;
}

TEST(DesktopApplication, ASecondLaunchBringsUpTheMainWindowWhosePageCallsThroughTheBridge) {
  DesktopSandbox sandbox;
  testing::RunningProgram first = testing::start_program(MURMLET_BINARY, {MURMLET_BINARY}, sandbox.environment());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sandbox.data / "instance.sock"); }, 20s))
      << first.standard_error_so_far();
  // No window at start: only the root window's black.
  EXPECT_EQ(measure_page(screenshot(sandbox)).background, 0U);

  const auto handing_over = std::chrono::steady_clock::now();
  testing::ProgramRun second =
      testing::run_program(MURMLET_BINARY, {MURMLET_BINARY, "--startup"}, sandbox.environment());
  EXPECT_EQ(second.exit_status, 0) << second.standard_error;
  EXPECT_EQ(second.standard_error.find("Murmlet could not start"), std::string::npos) << second.standard_error;
  EXPECT_LT(std::chrono::steady_clock::now() - handing_over, 10s);

  // The embedded page loaded in the window `main`, listened for the state and asked for it.
  ASSERT_TRUE(eventually(
      [&] {
        std::string log = first.standard_error_so_far();
        return log.find("Page call from main: event|listen answered.") != std::string::npos &&
               log.find("Page call from main: get_snapshot") != std::string::npos;
      },
      20s))
      << first.standard_error_so_far();

  // The window shows the page: a large light area with text in it.
  PageInk page;
  ASSERT_TRUE(eventually(
      [&] {
        page = measure_page(screenshot(sandbox));
        return page.background > 1220 * 860 / 2 && page.ink > 200;
      },
      10s, 50ms))
      << page.background << " light pixels, " << page.ink << " dark";

  first.send(SIGTERM);
  std::optional<testing::ProgramRun> ended = first.wait_for_exit(15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
  EXPECT_FALSE(std::filesystem::exists(sandbox.data / "instance.sock"));
}

}  // namespace
}  // namespace murmlet
