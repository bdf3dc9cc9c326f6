/*
 * Locates the status-bar icon in points, works out the panel's frame beneath it, and polls for
 * mouse presses that should dismiss the panel. Icon events and refresh_menu_panel both convert a
 * shell rectangle with scale_factor_for_position, then cache it with the display list it was
 * measured against. panel_frame turns an anchor into a frame and anchor_panel_position applies it
 * to the window. Each show request starts its own polling task, which follows the overlay's
 * generation and reveal flag and leaves the blocking checks to the blocking pool. The cached
 * anchor and the last press are process-wide, each behind its own poisonable mutex.
 */
#include "windows/menu_panel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "platform/displays.h"
#include "shell/async_runtime.h"
#include "shell/window_clock.h"
#include "windows/overlay_window.h"
#include "windows/tray_menu.h"

namespace murmlet {

namespace {

constexpr double kVirtualAnchorWidth = 40;
constexpr double kVirtualAnchorHeight = 24;
// With no display the anchor's centre is x = 420, so the 600-point panel starts at 120 and its top
// is at 24.
constexpr double kVirtualAnchorX = 400;
// Stands in for a display when the list is empty; it is large enough that the virtual anchor's
// panel is never moved by the clamps.
constexpr DisplayInfo kVirtualDisplay{0, 0, 10000, 10000, 1.0, false};

// The left and top edges belong to the rectangle, the right and bottom ones do not, so a point on
// the edge shared by two adjoining displays belongs to just one of them.
bool holds(const DisplayInfo& display, double x, double y) {
  return display.x <= x && x < display.x + display.width && display.y <= y && y < display.y + display.height;
}

bool holds(const LogicalRect& rect, double x, double y) {
  return rect.x <= x && x < rect.x + rect.width && rect.y <= y && y < rect.y + rect.height;
}

// A usable anchor has an area and its centre on one of the displays.
bool anchor_on_displays(const LogicalRect& anchor, const std::vector<DisplayInfo>& displays) {
  // Written as a negation so that a NaN size is refused too.
  if (!(anchor.width > 0 && anchor.height > 0)) return false;
  double cx = anchor.x + anchor.width * 0.5;
  double cy = anchor.y + anchor.height * 0.5;
  return std::ranges::any_of(displays, [&](const DisplayInfo& display) { return holds(display, cx, cy); });
}

// The result points into the caller's vector, so it must not outlive it; it is null only for an
// empty list.
const DisplayInfo* first_main_or_first(const std::vector<DisplayInfo>& displays) {
  auto main = std::ranges::find_if(displays, &DisplayInfo::is_main);
  if (main != displays.end()) return &*main;
  return displays.empty() ? nullptr : &displays.front();
}

// The cached anchor when it was measured against exactly these displays and still lies on them.
std::optional<LogicalRect> cached_anchor(const std::vector<DisplayInfo>& displays) {
  MenuPanelGuard guard = lock_menu_panel_state();
  if (!guard) return std::nullopt;
  const MenuPanelState& state = **guard;
  // Exact equality, order and scales included: a display added, moved or rescaled since the
  // measurement makes the cached anchor unusable.
  if (!state.displays || displays.empty() || *state.displays != displays) return std::nullopt;
  // Checked on reading because update_anchor_from_icon_event stores its anchor without this test.
  if (!anchor_on_displays(state.anchor, displays)) return std::nullopt;
  return state.anchor;
}

// Both halves change under one lock, so a reader never pairs an anchor with the display list of
// another measurement.
void store_anchor(const LogicalRect& anchor, const std::vector<DisplayInfo>& displays) {
  MenuPanelGuard guard = lock_menu_panel_state();
  if (!guard) return;
  (**guard).anchor = anchor;
  (**guard).displays = displays;
}

// Scales are used as divisors: NaN, infinity, zero and anything below 1 become 1.
double valid_scale(double scale) { return std::isfinite(scale) && scale >= 1.0 ? scale : 1.0; }

}  // namespace

MenuPanelGuard lock_menu_panel_state() {
  static PoisonableMutex<MenuPanelState> state;
  return lock(state);
}

PoisonableMutex<std::optional<Instant>>& tray_press_instant() {
  static PoisonableMutex<std::optional<Instant>> slot;
  return slot;
}

void record_tray_press() {
  // Read before locking, so that waiting for the mutex does not make the press look later than it
  // was.
  Instant pressed = now(window_clock());
  if (auto guard = lock(tray_press_instant())) **guard = pressed;
}

bool tray_recently_pressed() {
  Instant current = now(window_clock());
  auto guard = lock(tray_press_instant());
  // The stars open, in turn, the lock result, the guard and the optional instant inside it.
  if (!guard || !**guard) return false;
  // A stored instant ahead of the clock cannot be measured against it and counts as no press.
  Duration elapsed = current - ***guard;
  // The bound is exclusive: 299 ms still counts as recent, 300 ms does not.
  return elapsed >= Duration::zero() && elapsed < kTrayPressDebounce;
}

std::vector<DisplayInfo> list_displays() {
  platform::DisplaySystem system = platform::display_system();
  std::optional<std::vector<platform::ScreenMonitor>> monitors = system.monitors ? system.monitors() : std::nullopt;
  if (!monitors || monitors->empty()) return {};
  // Cut before the main display is chosen, so that is_main always marks one of the displays kept.
  if (monitors->size() > kMaxDisplays) monitors->resize(kMaxDisplays);
  // The main display is the primary monitor, else the first one. Points are pixels divided by
  // the scale, in the shell's window space, so no shift between the system's display origin and
  // the windows' origin is needed here.
  auto primary = std::ranges::find_if(*monitors, &platform::ScreenMonitor::primary);
  std::size_t main_index = primary == monitors->end() ? 0 : static_cast<std::size_t>(primary - monitors->begin());
  std::vector<DisplayInfo> displays;
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const platform::ScreenMonitor& monitor = (*monitors)[i];
    // A 2880 × 1800 pixel monitor at pixel x = 2880 with scale 2 becomes 1440 × 900 points at x =
    // 1440.
    double scale = valid_scale(monitor.scale);
    displays.push_back(DisplayInfo{monitor.bounds.x / scale, monitor.bounds.y / scale, monitor.bounds.width / scale,
                                   monitor.bounds.height / scale, scale, i == main_index});
  }
  return displays;
}

std::optional<PointInPoints> pointer_location() {
  platform::DisplaySystem system = platform::display_system();
  if (!system.pointer) return std::nullopt;
  std::optional<platform::PointerPixels> pixels = system.pointer();
  if (!pixels) return std::nullopt;
  // Pixels become points with the scale of the monitor under the pointer.
  double scale = 1.0;
  // The search compares raw pixels, since the scale is not known until the monitor is found. Pixel
  // (3000, 500) on a monitor of scale 2 gives the point (1500, 250); a pointer on no listed
  // monitor keeps scale 1.
  if (auto monitors = system.monitors ? system.monitors() : std::nullopt) {
    for (const platform::ScreenMonitor& monitor : *monitors) {
      const platform::PixelRect& b = monitor.bounds;
      if (b.x <= pixels->x && pixels->x < b.x + b.width && b.y <= pixels->y && pixels->y < b.y + b.height) {
        scale = valid_scale(monitor.scale);
        break;
      }
    }
  }
  return PointInPoints{pixels->x / scale, pixels->y / scale};
}

bool mouse_button_down() {
  platform::DisplaySystem system = platform::display_system();
  // Without a way to read the buttons they count as up, so the outside-click loop never sees a
  // press.
  if (!system.button_pressed) return false;
  return system.button_pressed(platform::MouseButton::Left) || system.button_pressed(platform::MouseButton::Right);
}

std::optional<LogicalRect> scale_factor_for_position(const std::vector<DisplayInfo>& displays, const ShellRect& rect,
                                                     std::optional<PointInPoints> pointer) {
  auto [x, y] = std::visit(
      [](const auto& position) -> std::pair<double, double> {
        return {static_cast<double>(position.x), static_cast<double>(position.y)};
      },
      rect.position);
  auto [w, h] = std::visit(
      [](const auto& size) -> std::pair<double, double> {
        return {static_cast<double>(size.width), static_cast<double>(size.height)};
      },
      rect.size);
  // Tested before scaling, so the minimum is one unit as the shell reports it; the negations also
  // refuse NaN.
  if (!(w >= 1) || !(h >= 1)) return std::nullopt;

  const DisplayInfo* chosen = nullptr;
  if (pointer) {
    auto under = std::ranges::find_if(displays, [&](const DisplayInfo& d) { return holds(d, pointer->x, pointer->y); });
    if (under != displays.end()) chosen = &*under;
  }
  if (chosen == nullptr) {
    // The scale depends on the display and the display on the scale, so each display is tried with
    // its own. For x = 3000 and width 48, a display spanning 0 to 1440 at scale 2 sees the centre
    // at 1512 and fails, while one spanning 2880 to 4800 at scale 1 sees 3024 and holds it, if the
    // vertical test passes too.
    auto holds_scaled_centre = [&](const DisplayInfo& d) {
      double s = d.scale;
      return holds(d, x / s + (w / s) * 0.5, y / s + (h / s) * 0.5);
    };
    // With mixed scales several displays can each claim the centre; the main one is then
    // preferred, otherwise the first in the list.
    auto main =
        std::ranges::find_if(displays, [&](const DisplayInfo& d) { return d.is_main && holds_scaled_centre(d); });
    if (main != displays.end()) {
      chosen = &*main;
    } else if (auto any = std::ranges::find_if(displays, holds_scaled_centre); any != displays.end()) {
      chosen = &*any;
    }
  }
  // A centre on no display still gets a scale here; only an empty list gives none.
  if (chosen == nullptr) chosen = first_main_or_first(displays);
  if (chosen == nullptr) return std::nullopt;
  double s = chosen->scale;
  return LogicalRect{x / s, y / s, w / s, h / s};
}

void update_anchor_from_icon_event(const ShellRect& rect) {
  std::vector<DisplayInfo> displays = list_displays();
  std::optional<PointInPoints> pointer = pointer_location();
  std::optional<LogicalRect> anchor = scale_factor_for_position(displays, rect, pointer);
  if (anchor) store_anchor(*anchor, displays);
}

std::optional<LogicalRect> refresh_menu_panel(const shell::App& app, const std::vector<DisplayInfo>& displays) {
  // Taken first because each failure below falls back to it, and it may itself be none.
  std::optional<LogicalRect> candidate = cached_anchor(displays);
  // Events of the icon refresh the cache, so right after a press a usable entry spares the round
  // trip to the main thread. Without one the shell is still asked.
  if (candidate && tray_recently_pressed()) return candidate;
  // The icon's rectangle can only be asked for on the main thread, and the answer is awaited,
  // so it is never asked for from there.
  if (shell::is_main_thread(app)) return candidate;
  if (!has_tray_icon(app)) return candidate;
  // The wait is bounded: callers hold overlay_lock, and a main thread that is itself waiting for
  // that lock would otherwise never answer.
  Result<std::optional<ShellRect>> answer = shell::run_on_main_and_wait(
      app, [app] { return tray_icon_rect(app); }, kIconRectAnswerBound, window_clock());
  // Either the call failed or the shell had no rectangle to report.
  if (!answer || !*answer) return candidate;
  // No pointer is passed: at this moment it may be on a different display from the icon.
  std::optional<LogicalRect> measured = scale_factor_for_position(displays, **answer, std::nullopt);
  // Tested before storing, so an empty or off-screen rectangle does not replace a good cache
  // entry.
  if (!measured || !anchor_on_displays(*measured, displays)) return candidate;
  store_anchor(*measured, displays);
  return measured;
}

// On a main display 1440 points wide at x = 0 the anchor starts at 700, which centres the panel at
// 720.
LogicalRect default_tab_anchor(const std::vector<DisplayInfo>& displays) {
  const DisplayInfo* display = first_main_or_first(displays);
  if (display == nullptr) return LogicalRect{kVirtualAnchorX, 0, kVirtualAnchorWidth, kVirtualAnchorHeight};
  return LogicalRect{display->x + (display->width - kVirtualAnchorWidth) * 0.5, display->y, kVirtualAnchorWidth,
                     kVirtualAnchorHeight};
}

LogicalRect panel_frame(const std::vector<DisplayInfo>& displays, const LogicalRect& anchor, bool expanded) {
  double cx = anchor.x + anchor.width * 0.5;
  double cy = anchor.y + anchor.height * 0.5;
  const DisplayInfo* display = nullptr;
  auto holding = std::ranges::find_if(displays, [&](const DisplayInfo& d) { return holds(d, cx, cy); });
  if (holding != displays.end()) display = &*holding;
  if (display == nullptr) display = first_main_or_first(displays);
  if (display == nullptr) display = &kVirtualDisplay;

  double height = expanded ? kExpandedPanelHeight : kPanelHeight;
  // std::clamp needs its lower bound not above its upper one, so a display narrower than the panel
  // is handled apart and the panel starts at its left edge. On a display from 0 to 1440, an anchor
  // centred at 1320 asks for x = 1020 and is held at 840.
  double x = display->width < kPanelWidth
                 ? display->x
                 : std::clamp(cx - kPanelWidth * 0.5, display->x, display->x + display->width - kPanelWidth);
  // The max keeps the clamp below valid on a display shorter than the panel. With 900 points of
  // height from y = 0, the expanded panel's top may go no lower than 822.
  double bottom_limit = std::max(display->y + display->height - height, display->y);
  double y = std::clamp(anchor.y + anchor.height, display->y, bottom_limit);
  return LogicalRect{x, y, kPanelWidth, height};
}

Result<void> anchor_panel_position(const shell::Window& window, const std::vector<DisplayInfo>& displays,
                                   const LogicalRect& anchor, bool expanded) {
  LogicalRect frame = panel_frame(displays, anchor, expanded);
  // A failed resize returns here and leaves the position untouched.
  MURMLET_TRY_VOID(shell::set_window_size(window, shell::LogicalSize{frame.width, frame.height}));
  return shell::set_window_position(window, shell::LogicalPosition{frame.x, frame.y});
}

namespace {

// Whether a fresh press outside the panel and the icon should close it: only while the tab menu
// is open with nothing in progress and no message shown. Blocks (snapshot, window queries).
bool press_closes_panel(const shell::App& app, Runtime& runtime) {
  // Whatever cannot be determined in this function, from the snapshot to the window's geometry,
  // leaves the panel open.
  Result<AppState> snapshot = build_app_snapshot(snapshot_sources(runtime));
  if (!snapshot) return false;
  if (!snapshot->tab_visible || snapshot->meeting_recording || snapshot->error ||
      snapshot->state != DictationState::Idle) {
    return false;
  }
  std::optional<shell::Window> window = shell::find_window(app, kOverlayWindowLabel);
  if (!window) return false;
  std::optional<PointInPoints> pointer = pointer_location();
  if (!pointer) return false;
  Result<double> scale = shell::window_scale_factor(*window);
  Result<shell::PhysicalPosition> position = shell::window_outer_position(*window);
  Result<shell::PhysicalSize> size = shell::window_outer_size(*window);
  if (!scale || !position || !size || !(*scale > 0)) return false;
  // Window geometry arrives in physical pixels and is divided by the window's own scale, to be
  // comparable with the pointer in points.
  LogicalRect panel{position->x / *scale, position->y / *scale, size->width / *scale, size->height / *scale};
  if (holds(panel, pointer->x, pointer->y)) return false;
  // Until a display list is stored no icon has been measured, so the icon test is skipped, as it
  // is when the state is poisoned.
  if (MenuPanelGuard guard = lock_menu_panel_state(); guard && (**guard).displays) {
    if (holds((**guard).anchor, pointer->x, pointer->y)) return false;
  }
  return true;
}

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references could dangle after the first suspension.
asio::awaitable<void> outside_click_loop(shell::App app, std::weak_ptr<Runtime> weak_runtime,
                                         std::uint64_t generation) {
  const std::atomic<std::uint64_t>& current = overlay_generation();
  const std::atomic<bool>& revealed = overlay_revealed();
  Clock clock = window_clock();
  // Starts from the real button state, so a button already held when the watch begins is not taken
  // for a new press.
  bool was_down = mouse_button_down();
  for (;;) {
    if (current.load() != generation) co_return;
    co_await shell::sleep_for(app, clock, kOutsideClickPollPeriod);
    // Checked again after the sleep, since another show or hide request may have come during it.
    if (current.load() != generation) co_return;
    // Before the reveal only the button state is followed, so a press begun then does not dismiss
    // the panel once it appears.
    if (!revealed.load()) {
      was_down = mouse_button_down();
      continue;
    }
    if (!mouse_button_down()) {
      was_down = false;
      continue;
    }
    // Only the press itself counts, not a button held across polls.
    if (was_down) continue;
    // Set before the tray test, so a button held on the icon past the 300 ms debounce does not
    // turn into a fresh press at a later poll.
    was_down = true;
    // A press on the status-bar icon is the tray handler's to toggle.
    if (tray_recently_pressed()) continue;
    // Holds the runtime weakly, so a pending dismissal does not keep it alive. The loop awaits
    // this task, so it runs one dismissal at a time and does not poll meanwhile.
    auto dismiss = [app, weak_runtime, generation] {
      std::shared_ptr<Runtime> runtime = weak_runtime.lock();
      if (!runtime) return;
      if (!press_closes_panel(app, *runtime)) return;
      // The checks above block, and a show or hide request made during them takes precedence. When
      // the hide goes through to placement it raises the generation, which ends this loop.
      if (overlay_generation().load() != generation) return;
      (void)refresh_overlay_visibility(runtime, app, TabMenuRequest{.show = false});
    };
    (void)co_await shell::run_blocking(app, std::move(dismiss));
  }
}

}  // namespace

void watch_outside_clicks(const shell::App& app, std::weak_ptr<Runtime> runtime, std::uint64_t generation) {
  shell::spawn_task(app, outside_click_loop(app, std::move(runtime), generation));
}

}  // namespace murmlet
