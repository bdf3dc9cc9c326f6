/*
 * Builds the pointer window, moves it along and closes it, with an atomic counter tying the
 * background tasks to the window they were started for. Showing begins with a hide, which raises
 * the counter, and the follow task receives the value read after that. The follow task and the
 * delayed close compare their value with the current one after sleeping and do nothing once it
 * differs. Positions come from a pure calculation fed with the current pointer and monitors.
 */
#include "windows/cursor_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "shell/async_runtime.h"
#include "shell/native_window.h"
#include "shell/window_clock.h"

namespace murmlet {

namespace {

// Both offsets are in points and are multiplied by the monitor's scale before use.
constexpr double kPointerOffsetRight = 9;
constexpr double kPointerOffsetDown = 10;

// Rounds halves away from zero, as the placement is defined.
std::int64_t round_half_away(double value) { return static_cast<std::int64_t>(std::round(value)); }

// Expects `limit` to be no lower than `low`; the placement ensures that with its max calls.
std::int64_t clamp_into(std::int64_t value, std::int64_t low, std::int64_t limit) {
  if (value < low) return low;
  if (value > limit) return limit;
  return value;
}

// Runs on the async runtime until the generation changes; moves the window only when the
// computed position changed, so a still pointer costs no window move.
asio::awaitable<void> follow_pointer(shell::App app, shell::Window window, std::uint64_t generation) {
  Clock clock = window_clock();
  // Empty at first, so the first position read leads to a move even though the window was already
  // placed when shown.
  std::optional<shell::PhysicalPosition> last;
  for (;;) {
    // Tested after every sleep and before the window is touched. A follower whose window was
    // replaced can therefore linger for about one period, but leaves without moving anything.
    if (cursor_window_generation().load() != generation) co_return;
    if (std::optional<shell::PhysicalPosition> position = cursor_window_position();
        position && (!last || *last != *position)) {
      (void)shell::set_window_position(window, *position);
      last = position;
    }
    co_await shell::sleep_for(app, clock, kCursorFollowPeriod);
  }
}

asio::awaitable<void> close_later(shell::App app, std::uint64_t generation) {
  co_await shell::sleep_for(app, window_clock(), kCursorCloseDelay);
  // Hiding raises the generation in turn, so a second close scheduled for the same window finds a
  // different value and does nothing.
  if (cursor_window_generation().load() == generation) hide_cursor_window(app);
}

}  // namespace

std::atomic<std::uint64_t>& cursor_window_generation() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::optional<shell::PhysicalPosition> cursor_window_placement(const std::vector<platform::ScreenMonitor>& monitors,
                                                               platform::PointerPixels pointer) {
  // The right and bottom edges are exclusive, so neighbouring monitors do not both claim a pointer
  // on their border: x = 1920 belongs to the monitor starting there, not to the one spanning 0 to
  // 1920.
  auto under = std::ranges::find_if(monitors, [&](const platform::ScreenMonitor& monitor) {
    const platform::PixelRect& b = monitor.bounds;
    return pointer.x >= b.x && pointer.y >= b.y && pointer.x < static_cast<double>(b.x) + b.width &&
           pointer.y < static_cast<double>(b.y) + b.height;
  });
  if (under == monitors.end()) return std::nullopt;
  const platform::PixelRect& area = under->work_area;
  double s = under->scale;
  // Rounded up so that a fractional scale does not understate the square: at 1.33, 63.84 becomes
  // 64 pixels.
  std::int64_t size = static_cast<std::int64_t>(std::ceil(kCursorWindowPoints * s));
  std::int64_t u = round_half_away(pointer.x + kPointerOffsetRight * s);
  std::int64_t v = round_half_away(pointer.y + kPointerOffsetDown * s);
  // With a work area from 0 to 1920 at scale 2, the square is 96 pixels and the limit 1824, so a
  // pointer at x = 1900 asks for 1918 and gets 1824. The max pins the window to the area's left
  // edge when the area is narrower than the square.
  std::int64_t right_limit = std::max<std::int64_t>(std::int64_t{area.x} + area.width - size, area.x);
  std::int64_t bottom_limit = std::max<std::int64_t>(std::int64_t{area.y} + area.height - size, area.y);
  return shell::PhysicalPosition{static_cast<std::int32_t>(clamp_into(u, area.x, right_limit)),
                                 static_cast<std::int32_t>(clamp_into(v, area.y, bottom_limit))};
}

std::optional<shell::PhysicalPosition> cursor_window_position() {
  platform::DisplaySystem system = platform::display_system();
  // Either reader can be unset, so both are tested before they are called.
  if (!system.pointer || !system.monitors) return std::nullopt;
  std::optional<platform::PointerPixels> pointer = system.pointer();
  std::optional<std::vector<platform::ScreenMonitor>> monitors = system.monitors();
  if (!pointer || !monitors) return std::nullopt;
  return cursor_window_placement(*monitors, *pointer);
}

Result<void> show_cursor_window(const shell::App& app) {
  hide_cursor_window(app);
  // Must be read after the hide; an earlier value would end the follow task at its first check.
  std::uint64_t generation = cursor_window_generation().load();
  shell::LogicalSize square{kCursorWindowPoints, kCursorWindowPoints};
  // Created hidden, so that it is placed and lets mouse events through before the native step
  // brings it to the front.
  shell::Window window = MURMLET_TRY(shell::create_window(app, shell::WindowOptions{
                                                                   .label = std::string(kCursorWindowLabel),
                                                                   .url = std::string(kCursorWindowUrl),
                                                                   .title = "Murmlet cursor status",
                                                                   .inner_size = square,
                                                                   .min_inner_size = square,
                                                                   .visible = false,
                                                                   .focused = false,
                                                                   .focusable = false,
                                                                   .decorated = false,
                                                                   .shadow = false,
                                                                   .transparent = true,
                                                                   .resizable = false,
                                                                   .always_on_top = true,
                                                               }));
  MURMLET_TRY_VOID(shell::set_window_ignores_cursor_events(window, true));
  // A missing position is not a failure: the window stays where the shell put it and the follow
  // task tries again.
  if (std::optional<shell::PhysicalPosition> position = cursor_window_position()) {
    (void)shell::set_window_position(window, *position);
  }
  // Shown over the application the user dictates into, which must keep the focus.
  MURMLET_TRY_VOID(shell::run_on_main_without_activation(app, [window] {
    (void)shell::apply_native_window_attributes(
        window, shell::NativeWindowAttributes{.hides_on_deactivate = false, .order_front_regardless = true});
  }));
  MURMLET_TRY_VOID(shell::set_window_size(window, square));
  shell::spawn_task(app, follow_pointer(app, window, generation));
  return ok();
}

void hide_cursor_window(const shell::App& app) {
  // Raised even when no window exists, and before the destroy, so that waiting tasks see their
  // generation as over.
  ++cursor_window_generation();
  if (std::optional<shell::Window> window = shell::find_window(app, kCursorWindowLabel)) {
    (void)shell::destroy_window(*window);
  }
}

void schedule_cursor_window_hide(const shell::App& app) {
  // The generation is read now, not after the delay, which is how a later show or hide cancels
  // this close.
  shell::spawn_task(app, close_later(app, cursor_window_generation().load()));
}

}  // namespace murmlet
