/*
 * Opens, places and closes a small helper window that follows the system's settings window while a
 * permission is being granted. Opening raises a shared generation counter and spawns a placement
 * task holding the new value; closing raises it too, so a task whose value is out of date stops by
 * itself. The task loops in short passes, testing the grant and the lifetime before it looks for
 * the settings window and moves the helper. Window and platform work runs on the blocking pool,
 * and the task's own state is kept in the coroutine between passes. A open or close request and a
 * reset end by publishing the permission's status.
 */
#include "features/setup/permission_helper.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "platform/process.h"
#include "platform/settings_pane.h"
#include "platform/window_list.h"
#include "platform/workspace.h"
#include "shell/async_runtime.h"
#include "shell/native_window.h"
#include "shell/windows.h"

namespace murmlet {

namespace {

constexpr double kHelperInset = 8;
constexpr double kHelperGap = 12;
constexpr double kHelperCornerInset = 16;
constexpr double kHelperHeightShare = 0.18;
constexpr double kSmallestSettingsWindow = 200;
// The main window is brought forward from the placement task; the activation on the main thread
// is waited for only this long, so that a busy main thread never holds the task.
constexpr std::chrono::milliseconds kActivationAnswerBound{250};
// Floating above ordinary windows, in the window server's numbering.
constexpr int kFloatingWindowLevel = 3;
constexpr std::string_view kMainWindowLabel = "main";

// The ranges are half open, so a point on the edge two displays share belongs to one of them: with
// displays spanning x 0 to 1440 and 1440 to 2880, x = 1440 falls in the second. Returns a pointer
// into the caller's vector, valid only while that vector is unchanged, or null when the point lies
// on no display.
const DisplayInfo* helper_display_containing(const std::vector<DisplayInfo>& displays, double x, double y) {
  for (const DisplayInfo& display : displays) {
    if (display.x <= x && x < display.x + display.width && display.y <= y && y < display.y + display.height) {
      return &display;
    }
  }
  return nullptr;
}

// Falls back to the first display when none is marked main, and to a default DisplayInfo when the
// list is empty, so the caller can compute a frame without a special case.
DisplayInfo helper_main_display(const std::vector<DisplayInfo>& displays) {
  auto main = std::ranges::find_if(displays, &DisplayInfo::is_main);
  if (main != displays.end()) return *main;
  return displays.empty() ? DisplayInfo{} : displays.front();
}

// Edges that touch count as fitting.
bool helper_fits_in(const LogicalRect& candidate, const LogicalRect& area) {
  return candidate.x >= area.x && candidate.y >= area.y && candidate.x + candidate.width <= area.x + area.width &&
         candidate.y + candidate.height <= area.y + area.height;
}

// A window that reports no bounds is rejected before its size is read, which lets the caller use
// the bounds unchecked. The size test is strict: exactly 200 points either way does not qualify.
bool settings_window_qualifies(const platform::ListedWindow& window) {
  return window.layer == 0 && window.bounds && window.bounds->width > kSmallestSettingsWindow &&
         window.bounds->height > kSmallestSettingsWindow;
}

// What one placement task remembers between its passes.
struct HelperPlacementState {
  Instant started;
  bool placed = false;
  bool settings_seen = false;
  // Start of the current unbroken absence; empty while the window is visible or before it was ever
  // seen.
  std::optional<Instant> missing_since;
  // The settings window's frame that the last placement went by; none when it went without one.
  std::optional<LogicalRect> placed_beside;
};

// Moving only when the settings frame changed leaves the helper where the user dragged it for as
// long as the settings window stays still. A helper first placed without a settings window moves
// as soon as one is found.
bool helper_should_move(const HelperPlacementState& state, const std::optional<LogicalRect>& frame) {
  if (!state.placed) return true;
  if (!frame) return false;  // a lost settings window does not move the helper back
  return !state.placed_beside || *state.placed_beside != *frame;
}

// Ignores every failure: the helper may have been closed meanwhile.
void place_helper_window(const shell::App& app, const shell::Window& window, const PermissionKind& kind,
                         const std::optional<LogicalRect>& frame, HelperPlacementState& state) {
  // The displays are listed again for each placement, so a changed arrangement counts the next
  // time the helper moves.
  const LogicalRect target = permission_helper_frame(list_displays(), frame);
  (void)shell::set_window_position(window, shell::LogicalPosition{target.x, target.y});
  state.placed_beside = frame;
  // Later placements only reposition; showing, raising and publishing happen once for each task.
  if (state.placed) return;
  // The first placement makes the helper a floating panel on every workspace and brings it in
  // front of the settings window without taking the focus from it.
  (void)shell::show_window(window);
  (void)shell::run_result_on_main(app, [window] {
    return shell::apply_native_window_attributes(
        window, shell::NativeWindowAttributes{
                    .level = kFloatingWindowLevel,
                    .hides_on_deactivate = false,
                    .movable = std::nullopt,
                    .collection_behavior = shell::kJoinsAllSpaces | shell::kFullScreenAuxiliary,
                    .order_front_regardless = true,
                });
  });
  state.placed = true;
  publish_permission_status(app, kind);
}

// The acquire load pairs with the counter's acquire-release increments when a helper opens or
// closes.
bool helper_generation_moved_on(std::uint64_t generation) {
  return permission_helper_generation().load(std::memory_order_acquire) != generation;
}

// The permission is granted: the helper goes and Murmlet's main window comes to the front. A
// newer helper may have opened while the task waited for a pool thread: only the newest task's
// steps act.
void finish_helper_granted(const shell::App& app, const PermissionKind& kind, std::uint64_t generation) {
  // This test must come before the close, because closing raises the counter and would end a newer
  // helper's task along with its window.
  if (helper_generation_moved_on(generation)) return;
  close_permission_assistant(app);
  publish_permission_status(app, kind);
  if (std::optional<shell::Window> main = shell::find_window(app, kMainWindowLabel)) {
    (void)shell::unminimize_window(*main);
    (void)shell::show_window(*main);
    (void)shell::focus_window(*main);
  }
  auto activate = [] { (void)platform::activate_app_by_pid(platform::current_process_id()); };
  (void)shell::run_on_main_and_wait(app, activate, kActivationAnswerBound, permission_helper_clock_slot().get());
}

// The ending for an expired lifetime or a lost settings window. Unlike the granted ending, it
// leaves the main window alone.
void close_helper_and_publish(const shell::App& app, const PermissionKind& kind, std::uint64_t generation) {
  if (helper_generation_moved_on(generation)) return;
  close_permission_assistant(app);
  publish_permission_status(app, kind);
}

// The arguments are taken by value because the task outlives the call that spawned it. Each pass
// tests the generation first, so a replaced task neither closes nor moves a window that now
// belongs to its successor.
asio::awaitable<void> place_permission_helper(shell::App app, std::uint64_t generation, shell::Window window,
                                              PermissionKind kind) {
  const Clock clock = permission_helper_clock_slot().get();
  HelperPlacementState state{.started = now(clock)};
  for (;;) {
    if (helper_generation_moved_on(generation)) co_return;
    if (kind.granted()) {
      auto finish = [app, kind, generation] { finish_helper_granted(app, kind, generation); };
      (void)co_await shell::run_blocking(app, std::move(finish));
      co_return;
    }
    if (now(clock) - state.started >= kPermissionHelperLifetime) {
      auto close = [app, kind, generation] { close_helper_and_publish(app, kind, generation); };
      (void)co_await shell::run_blocking(app, std::move(close));
      co_return;
    }

    auto search = [] { return find_system_settings_window(); };
    Result<std::optional<LogicalRect>> searched = co_await shell::run_blocking(app, std::move(search));
    // A failed search counts as a missing window and does not end the task.
    const std::optional<LogicalRect> frame = searched ? *searched : std::nullopt;
    // Turned off only while no settings window is found during the opening grace. With passes at
    // about 0, 0.4, 0.8, 1.2 and 1.6 seconds, a helper without a settings window is first placed
    // on the fifth, beyond the 1.5 second grace.
    bool may_place = true;
    if (frame) {
      state.settings_seen = true;
      // One sighting cancels the absence, so short gaps never add up to the loss bound.
      state.missing_since.reset();
    } else {
      const Instant at = now(clock);
      if (state.settings_seen) {
        if (!state.missing_since) state.missing_since = at;
        // Measured from the first pass that missed the window. If that was at 10.0 seconds, the
        // pass at 12.4 is still within the 2.5 second bound and the one at 12.8 closes the helper.
        // A settings window that was never seen does not start this count.
        if (at - *state.missing_since >= kSettingsWindowLossBound) {
          auto close = [app, kind, generation] { close_helper_and_publish(app, kind, generation); };
          (void)co_await shell::run_blocking(app, std::move(close));
          co_return;
        }
      }
      // The settings application may still be starting.
      if (at - state.started < kSettingsWindowOpeningGrace) may_place = false;
    }

    if (may_place && helper_should_move(state, frame)) {
      // The state is captured by reference so that the placement's changes reach the next pass;
      // the state lives in the coroutine, which waits here for the work.
      auto place = [app, window, kind, frame, &state] { place_helper_window(app, window, kind, frame, state); };
      (void)co_await shell::run_blocking(app, std::move(place));
    }
    co_await shell::sleep_for(app, clock, kPermissionHelperPassInterval);
  }
}

Result<PermissionStatus> run_permission_assistant(const shell::App& app, std::string_view kind_name,
                                                  std::string_view action) {
  PermissionKind kind = MURMLET_TRY(find_permission_kind(kind_name));
  if (action == "close") {
    close_permission_assistant(app);
  } else if (action == "open") {
    // A granted permission needs no helper; nor does one the system is asking for itself now.
    if (kind.granted() || (kind.request != nullptr && kind.request())) {
      // Closing also removes a helper left from an earlier open.
      close_permission_assistant(app);
    } else {
      MURMLET_TRY_VOID(open_permission_assistant(app, kind));
    }
  } else {
    return fail("Unknown permission assistant action.");
  }
  return publish_permission_status(app, kind);
}

}  // namespace

ProcessSlot<Clock>& permission_helper_clock_slot() {
  static ProcessSlot<Clock> slot{system_clock()};
  return slot;
}

std::optional<LogicalRect> find_system_settings_window() {
  platform::WindowList list = platform::window_list();
  std::vector<pid_t> owners = list.running_pids(std::string(kSystemSettingsIdentifier));
  if (owners.empty()) return std::nullopt;
  std::optional<std::vector<platform::ListedWindow>> windows = list.on_screen_windows();
  if (!windows) return std::nullopt;
  // The list runs front to back, so the first match is the frontmost qualifying window.
  for (const platform::ListedWindow& window : *windows) {
    if (std::ranges::find(owners, window.owner_pid) == owners.end() || !settings_window_qualifies(window)) continue;
    return LogicalRect{window.bounds->x, window.bounds->y, window.bounds->width, window.bounds->height};
  }
  return std::nullopt;
}

LogicalRect permission_helper_frame(const std::vector<DisplayInfo>& displays,
                                    const std::optional<LogicalRect>& settings_frame) {
  constexpr double w = kPermissionHelperWidth;
  constexpr double h = kPermissionHelperHeight;
  DisplayInfo display = helper_main_display(displays);
  if (settings_frame) {
    const double centre_x = settings_frame->x + settings_frame->width / 2;
    const double centre_y = settings_frame->y + settings_frame->height / 2;
    // The window's centre picks the display when it spans two. A centre outside every display
    // keeps the main one.
    if (const DisplayInfo* holding = helper_display_containing(displays, centre_x, centre_y)) display = *holding;
  }
  // The usable area never shrinks below the helper itself, so a tiny display still takes it.
  const LogicalRect area{display.x + kHelperInset, display.y + kHelperInset,
                         std::max(display.width - 2 * kHelperInset, w), std::max(display.height - 2 * kHelperInset, h)};

  std::vector<LogicalRect> candidates;
  if (settings_frame) {
    const auto [sx, sy, sw, sh] = *settings_frame;
    candidates = {
        {sx + (sw - w) / 2, sy + sh + kHelperGap, w, h},                             // below, centred
        {sx + sw + kHelperGap, sy + sh - h, w, h},                                   // right, bottoms aligned
        {sx - kHelperGap - w, sy + sh - h, w, h},                                    // left, bottoms aligned
        {sx + sw - w - kHelperCornerInset, sy + sh - h - kHelperCornerInset, w, h},  // inside, bottom right
    };
  } else {
    candidates = {{display.x + (display.width - w) / 2, display.y + display.height * kHelperHeightShare, w, h}};
  }
  // The candidates are in order of preference. On a 1440 by 900 display at the origin, a 720 by
  // 600 settings window at (360, 100) leaves no room below (the bottom would be 904, the limit is
  // 892), right or left, so the helper goes inside it at (544, 492).
  auto fitting = std::ranges::find_if(candidates, [&](const LogicalRect& c) { return helper_fits_in(c, area); });
  LogicalRect chosen = fitting != candidates.end() ? *fitting : candidates.back();
  // When nothing fits, the last candidate is pushed into the area. The area is at least as large
  // as the helper, which keeps each clamp's lower bound no greater than its upper one.
  chosen.x = std::clamp(chosen.x, area.x, area.x + area.width - w);
  chosen.y = std::clamp(chosen.y, area.y, area.y + area.height - h);
  return chosen;
}

Result<void> open_permission_assistant(const shell::App& app, const PermissionKind& kind) {
  // Comes first, so a pane that cannot be opened leaves an existing helper and its task as they
  // were.
  if (Result<void> opened = open_settings_pane(kind.settings_url); !opened) {
    return fail("Cannot open the desktop's settings: " + opened.error().message);
  }

  std::optional<shell::Window> window = shell::find_window(app, kPermissionHelperLabel);
  // The kind is fixed in the window's address when it is created, so a window for another kind is
  // replaced instead of reused.
  if (window && !helper_state_names(kind.kind)) {
    (void)shell::close_window(*window);
    window.reset();
  }
  if (!window) {
    // Hidden until its first placement, so that it never shows at a place it is about to leave.
    Result<shell::Window> created =
        shell::create_window(app, shell::WindowOptions{
                                      .label = std::string(kPermissionHelperLabel),
                                      .url = "index.html?view=permission&kind=" + std::string(kind.kind),
                                      .title = std::string(kind.title),
                                      .inner_size = {kPermissionHelperWidth, kPermissionHelperHeight},
                                      .visible = false,
                                      .focused = false,
                                      .resizable = false,
                                  });
    if (!created) return std::unexpected(created.error());
    window = std::move(*created);
  }

  if (auto state = lock(permission_helper_state())) **state = std::string(kind.kind);
  // The increment returns the old value: from 4 the counter becomes 5 and the new task holds 5,
  // while a task holding 4 stops at its next test. This happens for a kept window too, whose new
  // task starts with a fresh lifetime and places it again.
  const std::uint64_t generation = permission_helper_generation().fetch_add(1, std::memory_order_acq_rel) + 1;
  shell::spawn_task(app, place_permission_helper(app, generation, *window, kind));
  return ok();
}

void close_permission_assistant(const shell::App& app) {
  // Raised before the window is closed, and even when there is none, so a running task stops
  // placing it.
  permission_helper_generation().fetch_add(1, std::memory_order_acq_rel);
  if (auto state = lock(permission_helper_state())) (*state)->reset();
  if (std::optional<shell::Window> window = shell::find_window(app, kPermissionHelperLabel)) {
    (void)shell::close_window(*window);
  }
}

asio::awaitable<Result<PermissionStatus>> permission_assistant(shell::App app, std::string kind, std::string action) {
  auto work = [app, kind = std::move(kind), action = std::move(action)] {
    return run_permission_assistant(app, kind, action);
  };
  // Two results are nested: the outer one fails when the work could not be run, the inner one is
  // the command's own answer.
  Result<Result<PermissionStatus>> answer = co_await shell::run_blocking(app, std::move(work));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(*answer);
}

Result<PermissionStatus> permission_reset(const shell::App& app, std::string_view kind_name) {
  PermissionKind kind = MURMLET_TRY(find_permission_kind(kind_name));
  // This platform has no application bundles to ask; the identifier is the configured one.
  MURMLET_TRY_VOID(reset_permission_entry(kind, shell::app_context(app).identity.identifier));
  // The request is made first, and the granted test follows only when it answers false.
  if (kind.request_after_reset() || kind.granted()) {
    close_permission_assistant(app);
  } else {
    MURMLET_TRY_VOID(open_permission_assistant(app, kind));
  }
  return publish_permission_status(app, kind);
}

}  // namespace murmlet
