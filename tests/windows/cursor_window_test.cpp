#include "windows/cursor_window.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/window_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::monitor_at;

struct CursorCase {
  std::string name;
  std::vector<platform::ScreenMonitor> monitors;
  platform::PointerPixels pointer;
  std::optional<shell::PhysicalPosition> expected;
};

platform::ScreenMonitor with_work_area(platform::ScreenMonitor monitor, platform::PixelRect work_area) {
  monitor.work_area = work_area;
  return monitor;
}

TEST(CursorWindowPlacement, NextToThePointerInsideTheWorkArea) {
  const auto plain = monitor_at(0, 0, 1920, 1080);
  const auto retina = monitor_at(1920, 0, 2880, 1800, 2.0);
  const std::vector<CursorCase> cases = {
      {"9 right of and 10 below the pointer", {plain}, {100, 200}, shell::PhysicalPosition{109, 210}},
      {"halves round away from zero", {plain}, {100.5, 200.5}, shell::PhysicalPosition{110, 211}},
      {"2x display: 18 right and 20 below", {plain, retina}, {2000, 300}, shell::PhysicalPosition{2018, 320}},
      {"near the right edge", {plain}, {1900, 200}, shell::PhysicalPosition{1872, 210}},
      {"near the bottom edge", {plain}, {100, 1070}, shell::PhysicalPosition{109, 1032}},
      {"2x near the bottom right corner", {plain, retina}, {4790, 1790}, shell::PhysicalPosition{4704, 1704}},
      {"clamped into the work area below a panel",
       {with_work_area(plain, {0, 32, 1920, 1048})},
       {-0.0, 0},
       shell::PhysicalPosition{9, 32}},
      {"work area smaller than the window",
       {with_work_area(plain, {50, 60, 30, 30})},
       {70, 70},
       shell::PhysicalPosition{50, 60}},
      {"first monitor holding the pointer wins",
       {plain, monitor_at(0, 0, 1920, 1080, 2.0)},
       {10, 10},
       shell::PhysicalPosition{19, 20}},
      {"right and bottom edges are outside", {plain}, {1920, 500}, std::nullopt},
      {"pointer outside every monitor", {plain}, {-5, 10}, std::nullopt},
      {"no monitors", {}, {10, 10}, std::nullopt},
  };
  for (const CursorCase& c : cases) {
    EXPECT_EQ(cursor_window_placement(c.monitors, c.pointer), c.expected) << c.name;
  }
}

struct CursorWindow : testing::WindowFixture {
  std::optional<shell::WindowState> cursor_state() {
    std::optional<shell::Window> window = shell::find_window(app(), kCursorWindowLabel);
    if (!window) return std::nullopt;
    auto state = shell::window_state(*window);
    if (!state) return std::nullopt;
    return *state;
  }

  // Every wait on the clock, those an advance has just ended and that have not left yet among
  // them: none means that every task has ended.
  std::size_t sleeping_waits() {
    std::scoped_lock hold(clock.manual.state->mutex);
    return clock.manual.state->waiters.size();
  }
  // The waits whose deadline is still ahead: after an advance, the tasks that sleep again. A
  // wait that the advance ended may still be listed while its task runs its pass.
  std::size_t waits_ahead() {
    std::scoped_lock hold(clock.manual.state->mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(clock.manual.state->waiters,
                              [&](const detail::ManualWaiter& w) { return w.deadline > clock.manual.state->now; }));
  }
};

TEST_F(CursorWindow, ShownNextToThePointerWithoutFocusAndFollowsIt) {
  displays.set_pointer(platform::PointerPixels{100, 200});
  ASSERT_TRUE(show_cursor_window(app()).has_value());
  flush_main_thread();
  std::optional<shell::WindowState> state = cursor_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->url.ends_with("index.html?view=cursor")) << state->url;
  EXPECT_EQ(state->title, "Murmlet cursor status");
  EXPECT_EQ(state->inner_size, (shell::LogicalSize{48, 48}));
  EXPECT_EQ(state->min_inner_size, (shell::LogicalSize{48, 48}));
  EXPECT_TRUE(state->visible);
  EXPECT_FALSE(state->focused);
  EXPECT_FALSE(state->focusable);
  EXPECT_TRUE(state->ignores_cursor_events);
  EXPECT_TRUE(state->transparent);
  EXPECT_FALSE(state->decorated);
  EXPECT_TRUE(state->always_on_top);
  EXPECT_FALSE(state->hides_on_deactivate);
  EXPECT_EQ(state->position, shell::WindowPosition(shell::PhysicalPosition{109, 210}));

  // The follow task moves it at its next period.
  ASSERT_TRUE(eventually([&] { return sleeping_waits() == 1; }));
  displays.set_pointer(platform::PointerPixels{500, 600});
  advance(clock.manual, kCursorFollowPeriod);
  EXPECT_TRUE(eventually([&] {
    auto moved = cursor_state();
    return moved && moved->position == shell::WindowPosition(shell::PhysicalPosition{509, 610});
  }));

  // A pointer outside every monitor leaves it where it is, and the task keeps running.
  ASSERT_TRUE(eventually([&] { return sleeping_waits() == 1; }));
  displays.set_pointer(platform::PointerPixels{-100, -100});
  advance(clock.manual, kCursorFollowPeriod);
  // Its pass is over once it sleeps again: only then may the hide below come after the pass.
  ASSERT_TRUE(eventually([&] { return waits_ahead() == 1; }));
  EXPECT_EQ(cursor_state()->position, shell::WindowPosition(shell::PhysicalPosition{509, 610}));

  hide_cursor_window(app());
  EXPECT_FALSE(cursor_state().has_value());
  // The follow task ends at its next check.
  advance(clock.manual, kCursorFollowPeriod);
  EXPECT_TRUE(eventually([&] { return sleeping_waits() == 0; }));
}

TEST_F(CursorWindow, DelayedCloseAfter650Milliseconds) {
  ASSERT_TRUE(show_cursor_window(app()).has_value());
  ASSERT_TRUE(eventually([&] { return sleeping_waits() == 1; }));
  schedule_cursor_window_hide(app());
  ASSERT_TRUE(eventually([&] { return sleeping_waits() == 2; }));
  advance(clock.manual, 649ms);
  EXPECT_TRUE(cursor_state().has_value());
  advance(clock.manual, 1ms);
  EXPECT_TRUE(eventually([&] { return !cursor_state().has_value(); }));
}

TEST_F(CursorWindow, ANewShowOutlivesTheFirstOnesDelayedClose) {
  ASSERT_TRUE(show_cursor_window(app()).has_value());
  std::uint64_t first_id = shell::find_window(app(), kCursorWindowLabel)->id;
  ASSERT_TRUE(eventually([&] { return sleeping_waits() == 1; }));
  schedule_cursor_window_hide(app());
  ASSERT_TRUE(eventually([&] { return sleeping_waits() == 2; }));

  ASSERT_TRUE(show_cursor_window(app()).has_value());
  std::uint64_t second_id = shell::find_window(app(), kCursorWindowLabel)->id;
  EXPECT_NE(first_id, second_id);
  // The first follow task, the delayed close and the second follow task all wake; only the
  // second follow task sleeps again.
  ASSERT_TRUE(eventually([&] { return sleeping_waits() == 3; }));
  advance(clock.manual, 650ms);
  ASSERT_TRUE(eventually([&] { return waits_ahead() == 1 && sleeping_waits() == 1; }));
  ASSERT_TRUE(cursor_state().has_value());
  EXPECT_EQ(shell::find_window(app(), kCursorWindowLabel)->id, second_id);
}

}  // namespace
}  // namespace murmlet
