/*
 * Checks how a panel is placed below a status-bar icon. Rectangles and monitors given in pixels
 * are converted to points, the icon's anchor is stored with the displays it was measured against,
 * and the panel's frame is computed from both. Table tests pass all their input as arguments,
 * while others feed in fake monitors, pointer, buttons or a manual clock. The stored anchor and
 * the tray press time outlive a test, so tests that rely on them clear them first.
 */
#include "windows/menu_panel.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/fake_desktop.h"
#include "support/running_shell.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplays;
using testing::monitor_at;
using testing::ScopedWindowClock;

// The fields are x, y, width and height in points, then the scale and the main-display mark.
// kRetina1440 therefore stands for 2880 by 1800 pixels, and kRight1920 begins at x 1440, where
// kMain1440 ends.
const DisplayInfo kMain1440{0, 0, 1440, 900, 1.0, true};
const DisplayInfo kNarrow500{0, 0, 500, 800, 1.0, true};
const DisplayInfo kRetina1440{0, 0, 1440, 900, 2.0, true};
const DisplayInfo kRight1920{1440, 0, 1920, 1080, 1.0, false};

ShellRect physical_rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return ShellRect{shell::PhysicalPosition{x, y}, shell::PhysicalSize{w, h}};
}

ShellRect logical_rect(double x, double y, double w, double h) {
  return ShellRect{shell::LogicalPosition{x, y}, shell::LogicalSize{w, h}};
}

// Each guard lives only as long as its if statement, so the two locks are never held together.
void clear_menu_panel_state() {
  if (auto guard = lock_menu_panel_state()) **guard = MenuPanelState{};
  if (auto guard = lock(tray_press_instant())) **guard = std::nullopt;
}

// Anchor and expected frame are in points; expanded selects a height of 78 instead of 48.
struct PlacementCase {
  std::string name;
  std::vector<DisplayInfo> displays;
  LogicalRect anchor;
  bool expanded = false;
  LogicalRect expected;
};

TEST(PanelPlacement, HangsBelowTheAnchorClampedIntoItsDisplay) {
  // The panel is 600 wide and centred under the anchor: 700 + 20 - 300 = 420. At 1390 that gives
  // 1110, which is pulled back to 1440 - 600 = 840. On the second display the limit is 1440 + 1920
  // - 600 = 2760. On the 500-point display the right limit would be -100, so the left edge wins
  // with 0. An anchor ending at 904 moves the top up to 900 - 48 = 852, or 900 - 78 = 822 when
  // expanded.
  const std::vector<PlacementCase> cases = {
      {"no display: virtual anchor in the virtual display", {}, default_tab_anchor({}), false, {120, 24, 600, 48}},
      {"display narrower than the panel, anchor centred", {kNarrow500}, {230, 0, 40, 24}, false, {0, 24, 600, 48}},
      {"display narrower than the panel, anchor at its right", {kNarrow500}, {450, 0, 40, 24}, false, {0, 24, 600, 48}},
      {"anchor at the far right of a 1440-point display", {kMain1440}, {1390, 0, 40, 24}, false, {840, 24, 600, 48}},
      {"anchor centred on the main display", {kMain1440}, {700, 0, 40, 24}, false, {420, 24, 600, 48}},
      {"anchor bottom below the display", {kMain1440}, {700, 880, 40, 24}, false, {420, 852, 600, 48}},
      {"anchor bottom below the display, expanded", {kMain1440}, {700, 880, 40, 24}, true, {420, 822, 600, 78}},
      {"expanded keeps the top edge at the anchor's bottom", {kMain1440}, {700, 0, 40, 24}, true, {420, 24, 600, 78}},
      {"anchor on the second display", {kMain1440, kRight1920}, {3300, 0, 40, 24}, false, {2760, 24, 600, 48}},
      {"anchor off every display: the main display",
       {kRight1920, kMain1440},
       {5000, 0, 40, 24},
       false,
       {840, 24, 600, 48}},
  };
  for (const PlacementCase& c : cases) {
    EXPECT_EQ(panel_frame(c.displays, c.anchor, c.expanded), c.expected) << c.name;
  }
}

TEST(PanelPlacement, PhysicalIconRectangleOnARetinaDisplay) {
  // With a scale of 2, the pixels 2800, 60 and 48 become 1400, 30 and 24 points. Centring then
  // gives 1400 + 15 - 300 = 1115, clamped to 840.
  std::optional<LogicalRect> anchor =
      scale_factor_for_position({kRetina1440}, physical_rect(2800, 0, 60, 48), std::nullopt);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(*anchor, (LogicalRect{1400, 0, 30, 24}));
  EXPECT_EQ(panel_frame({kRetina1440}, *anchor, false), (LogicalRect{840, 24, 600, 48}));
}

TEST(PanelPlacement, VirtualAnchorSitsAtTheTopCentreOfTheMainDisplay) {
  EXPECT_EQ(default_tab_anchor({}), (LogicalRect{400, 0, 40, 24}));
  // The main mark decides, not the order in the list: (1440 - 40) / 2 = 700.
  EXPECT_EQ(default_tab_anchor({kRight1920, kMain1440}), (LogicalRect{700, 0, 40, 24}));
  DisplayInfo second_not_main = kRight1920;
  // With no display marked as main, the only one listed is used, and its origin is added: 1440 +
  // (1920 - 40) / 2.
  EXPECT_EQ(default_tab_anchor({second_not_main}), (LogicalRect{1440 + 940, 0, 40, 24}));
}

struct ScaleCase {
  std::string name;
  std::vector<DisplayInfo> displays;
  ShellRect rect;
  std::optional<PointInPoints> pointer;
  std::optional<LogicalRect> expected;
};

TEST(IconRectangle, ConvertsWithTheScaleOfItsDisplay) {
  DisplayInfo retina_right{1440, 0, 1440, 900, 2.0, false};
  // The display under the pointer is tried first, then the one holding the rectangle's scaled
  // centre, then the main one. With the pointer at 1500 the scale is 2, so 3000 pixels become 1500
  // points. With the pointer off every display, the centre (130, 24) lies on the first display and
  // the scale stays 1. An empty result means that no usable anchor exists.
  const std::vector<ScaleCase> cases = {
      {"logical rectangle kept on a plain display",
       {kMain1440},
       logical_rect(10, 0, 30, 24),
       std::nullopt,
       LogicalRect{10, 0, 30, 24}},
      {"the display under the pointer decides",
       {kMain1440, retina_right},
       physical_rect(3000, 0, 60, 48),
       PointInPoints{1500, 10},
       LogicalRect{1500, 0, 30, 24}},
      {"pointer off every display: the scaled centre decides",
       {kMain1440, retina_right},
       physical_rect(100, 0, 60, 48),
       PointInPoints{-50, -50},
       LogicalRect{100, 0, 60, 48}},
      {"centre on no display: the main display",
       {retina_right, kMain1440},
       physical_rect(90000, 0, 60, 48),
       std::nullopt,
       LogicalRect{90000, 0, 60, 48}},
      {"narrower than one unit", {kMain1440}, logical_rect(10, 0, 0.5, 24), std::nullopt, std::nullopt},
      {"no height", {kMain1440}, physical_rect(10, 0, 30, 0), std::nullopt, std::nullopt},
      {"no display at all", {}, physical_rect(10, 0, 30, 24), std::nullopt, std::nullopt},
  };
  for (const ScaleCase& c : cases) {
    EXPECT_EQ(scale_factor_for_position(c.displays, c.rect, c.pointer), c.expected) << c.name;
  }
}

TEST(Displays, ListedInPointsWithTheMainDisplayMarked) {
  FakeDisplays fake;
  // A monitor's position is divided by its own scale just like its size: 1920 / 2 = 960 and 2880 /
  // 2 = 1440.
  fake.set_monitors(std::vector{monitor_at(0, 0, 1920, 1080), monitor_at(1920, 0, 2880, 1800, 2.0, true)});
  std::vector<DisplayInfo> displays = list_displays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0], (DisplayInfo{0, 0, 1920, 1080, 1.0, false}));
  EXPECT_EQ(displays[1], (DisplayInfo{960, 0, 1440, 900, 2.0, true}));

  // Without a primary monitor the first is the main one; a scale below 1 counts as 1.
  fake.set_monitors(std::vector{monitor_at(0, 0, 800, 600, 0.5), monitor_at(800, 0, 800, 600)});
  displays = list_displays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_TRUE(displays[0].is_main);
  EXPECT_EQ(displays[0].scale, 1.0);

  // Twenty monitors exceed the limit, and the list is cut to kMaxDisplays rather than refused.
  fake.set_monitors(std::vector<platform::ScreenMonitor>(20, monitor_at(0, 0, 100, 100)));
  EXPECT_EQ(list_displays().size(), kMaxDisplays);

  fake.set_monitors(std::nullopt);
  EXPECT_TRUE(list_displays().empty());
}

TEST(Displays, PointerInPointsAndButtons) {
  FakeDisplays fake;
  fake.set_monitors(std::vector{monitor_at(0, 0, 1000, 1000), monitor_at(1000, 0, 2000, 2000, 2.0)});
  // Pixel 1500 falls on the second monitor, which starts at pixel 1000, so its scale of 2 applies
  // to both coordinates.
  fake.set_pointer(platform::PointerPixels{1500, 300});
  EXPECT_EQ(pointer_location(), (PointInPoints{750, 150}));
  fake.set_pointer(std::nullopt);
  EXPECT_FALSE(pointer_location().has_value());

  EXPECT_FALSE(mouse_button_down());
  fake.set_left_button(true);
  EXPECT_TRUE(mouse_button_down());
  {
    // The left button is released under the same lock that presses the right one, so the final
    // check can pass only through the right button.
    std::scoped_lock hold(fake.state->mutex);
    fake.state->left_down = false;
    fake.state->right_down = true;
  }
  EXPECT_TRUE(mouse_button_down());
}

TEST(TrayPress, CountsAsRecentForLessThan300Milliseconds) {
  ScopedWindowClock clock;
  clear_menu_panel_state();
  EXPECT_FALSE(tray_recently_pressed());
  record_tray_press();
  EXPECT_TRUE(tray_recently_pressed());
  // The manual clock lets the test hit the boundary exactly: 299 ms still counts as recent, 300 ms
  // no longer does.
  advance(clock.manual, 299ms);
  EXPECT_TRUE(tray_recently_pressed());
  advance(clock.manual, 1ms);
  EXPECT_FALSE(tray_recently_pressed());
}

TEST(IconEvents, StoreTheAnchorWithTheirDisplayList) {
  FakeDisplays fake;
  clear_menu_panel_state();
  fake.set_monitors(std::vector{monitor_at(0, 0, 2880, 1800, 2.0, true)});
  // In points the pointer is at (1410, 10), on the only display, so the icon's pixels are divided
  // by 2.
  fake.set_pointer(platform::PointerPixels{2820, 20});
  update_anchor_from_icon_event(physical_rect(2800, 0, 60, 48));
  auto guard = lock_menu_panel_state();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((**guard).anchor, (LogicalRect{1400, 0, 30, 24}));
  ASSERT_TRUE((**guard).displays.has_value());
  EXPECT_EQ(*(**guard).displays, (std::vector{kRetina1440}));
}

TEST(IconEvents, TooSmallRectangleLeavesTheAnchor) {
  FakeDisplays fake;
  clear_menu_panel_state();
  fake.set_monitors(std::vector{monitor_at(0, 0, 1440, 900, 1.0, true)});
  // An empty rectangle yields no anchor, so nothing is stored; the display list, still unset since
  // the reset, shows that.
  update_anchor_from_icon_event(physical_rect(2800, 0, 0, 0));
  auto guard = lock_menu_panel_state();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE((**guard).displays.has_value());
}

TEST(MenuPanelCache, UsedOnlyForTheDisplaysItWasMeasuredAgainst) {
  testing::RunningShell shell;
  clear_menu_panel_state();
  // Anchor and displays are set under one lock, which is released before refresh_menu_panel reads
  // them.
  if (auto guard = lock_menu_panel_state()) {
    (**guard).anchor = LogicalRect{1390, 0, 40, 24};
    (**guard).displays = std::vector{kMain1440};
  }
  // Without a status-bar item the cache is all there is.
  EXPECT_EQ(refresh_menu_panel(shell.app(), {kMain1440}), (LogicalRect{1390, 0, 40, 24}));
  // A display change invalidates it.
  EXPECT_FALSE(refresh_menu_panel(shell.app(), {kRetina1440}).has_value());
  // The whole list must match: an added display invalidates the cache even though the measured one
  // is still present, and so does an empty list.
  EXPECT_FALSE(refresh_menu_panel(shell.app(), {kMain1440, kRight1920}).has_value());
  EXPECT_FALSE(refresh_menu_panel(shell.app(), {}).has_value());
  // An anchor whose centre is off the displays is not used either.
  if (auto guard = lock_menu_panel_state()) (**guard).anchor = LogicalRect{1430, 0, 40, 24};
  // The anchor starts inside the display, but its centre at 1430 + 20 = 1450 lies beyond the right
  // edge at 1440.
  EXPECT_FALSE(refresh_menu_panel(shell.app(), {kMain1440}).has_value());
  // On the main thread only the cache is consulted.
  if (auto guard = lock_menu_panel_state()) (**guard).anchor = LogicalRect{10, 0, 40, 24};
  auto on_main = shell::run_on_main_and_wait(shell.app(), [&] { return refresh_menu_panel(shell.app(), {kMain1440}); });
  ASSERT_TRUE(on_main.has_value());
  EXPECT_EQ(*on_main, (LogicalRect{10, 0, 40, 24}));
}

TEST(MenuPanelPlacement, SizesThenPositionsTheWindow) {
  testing::RunningShell shell;
  auto window = shell::create_window(shell.app(), shell::WindowOptions{.label = "overlay", .url = "index.html"});
  ASSERT_TRUE(window.has_value()) << window.error().message;
  // The window receives the frame that the placement table gives for this anchor, x 840 and y 24,
  // with the expanded height of 78.
  ASSERT_TRUE(anchor_panel_position(*window, {kMain1440}, {1390, 0, 40, 24}, true).has_value());
  auto state = shell::window_state(*window);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->inner_size, (shell::LogicalSize{600, 78}));
  EXPECT_EQ(state->position, shell::WindowPosition(shell::LogicalPosition{840, 24}));

  ASSERT_TRUE(shell::destroy_window(*window).has_value());
  // The handle outlives its window; placing through it returns an error that names the label,
  // instead of passing silently.
  auto gone = anchor_panel_position(*window, {kMain1440}, {1390, 0, 40, 24}, false);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "The window overlay is not open.");
}

}  // namespace
}  // namespace murmlet
