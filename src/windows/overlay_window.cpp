#include "windows/overlay_window.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/focus_return.h"
#include "platform/process.h"
#include "shell/async_runtime.h"
#include "shell/native_window.h"
#include "store/recognition_diagnostics.h"
#include "windows/cursor_window.h"
#include "windows/menu_panel.h"

namespace murmlet {

namespace {

constexpr std::string_view kScreenTabModel = "screen-tab";

// The pop-up menu level, no hiding when another application is active, fixed in place, on every
// workspace beside full-screen windows and outside the window cycle, in front without focus.
shell::NativeWindowAttributes tab_menu_attributes() {
  return shell::NativeWindowAttributes{
      .level = shell::kPopUpMenuWindowLevel,
      .hides_on_deactivate = false,
      .movable = false,
      .collection_behavior =
          shell::kJoinsAllSpaces | shell::kStationary | shell::kIgnoresCycle | shell::kFullScreenAuxiliary,
      .order_front_regardless = true,
  };
}

// Runs on the main thread. A newer request makes it do nothing at all.
void reveal_tab_menu(const shell::Window& window, std::uint64_t generation) {
  if (overlay_generation().load() != generation) return;
  if (shell::apply_native_window_attributes(window, tab_menu_attributes())) overlay_revealed().store(true);
  record_recognition_event("tab-menu-revealed", kScreenTabModel, platform::current_process_id(), 0, 0, generation);
}

LogicalRect current_anchor(const shell::App& app, const std::vector<DisplayInfo>& displays) {
  if (std::optional<LogicalRect> icon = refresh_menu_panel(app, displays)) return *icon;
  return default_tab_anchor(displays);
}

}  // namespace

std::atomic<std::uint64_t>& overlay_generation() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::atomic<bool>& overlay_revealed() {
  static std::atomic<bool> value{false};
  return value;
}

std::atomic<bool>& tab_menu_shown() {
  static std::atomic<bool> value{false};
  return value;
}

std::atomic<bool>& tab_menu_expanded() {
  static std::atomic<bool> value{false};
  return value;
}

bool tab_menu_expanded_for(const AppState& snapshot) {
  if (snapshot.meeting_recording) return true;
  switch (snapshot.state) {
    case DictationState::Loading:
    case DictationState::Listening:
    case DictationState::Finishing:
    case DictationState::Cleaning: return true;
    case DictationState::Idle:
    case DictationState::Error: return false;
  }
  return false;
}

Result<AppState> refresh_overlay_visibility(const std::shared_ptr<Runtime>& shared_runtime, const shell::App& app,
                                            TabMenuRequest request) {
  Runtime& runtime = *shared_runtime;
  auto serialised = lock(runtime.windows.overlay_lock);
  if (!serialised) return fail(std::string(kInterruptedOperationMessage));

  bool was_visible = is_overlay_visible(app);
  // Hiding a visible tab menu always gives the focus back; showing a hidden one never does;
  // showing one already visible gives it back unless asked to keep it.
  bool restore = request.show && was_visible ? !request.keep_focus : was_visible;

  if (request.capture_focus && !is_overlay_visible(app)) {
    auto slot = lock(runtime.windows.previous_frontmost_app);
    if (!slot) return fail(std::string(kInterruptedOperationMessage));
    **slot = frontmost_other_app_pid();
  }
  if (restore) {
    std::optional<pid_t> previous;
    {
      auto slot = lock(runtime.windows.previous_frontmost_app);
      if (!slot) return fail(std::string(kInterruptedOperationMessage));
      previous = **slot;
    }
    // The slot keeps its value: a later hide hands the focus to the same application.
    if (previous) (void)restore_previous_focus(app, *previous);
  }

  const SnapshotSources sources = snapshot_sources(runtime);
  AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
  MURMLET_TRY_VOID(place_overlay_screen_tab(app, shared_runtime, request.show, tab_menu_expanded_for(snapshot)));
  {
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    state->tab_visible = request.show;
    state->tab_expanded = request.show;
    state->tab_temporary = false;
  }
  publish_app_state(sources, shell::event_sink(app));
  return build_app_snapshot(sources);
}

Result<void> place_overlay_screen_tab(const shell::App& app, const std::weak_ptr<Runtime>& runtime, bool show,
                                      bool expanded) {
  std::uint64_t generation = ++overlay_generation();
  overlay_revealed().store(false);
  tab_menu_shown().store(show);

  if (!show) {
    if (std::optional<shell::Window> window = shell::find_window(app, kOverlayWindowLabel)) {
      MURMLET_TRY_VOID(shell::hide_window(*window));
    }
    record_recognition_event("tab-menu-hidden", kScreenTabModel, platform::current_process_id(), 0, 0, generation);
    return ok();
  }

  std::optional<shell::Window> found = shell::find_window(app, kOverlayWindowLabel);
  shell::Window window = found ? *found : MURMLET_TRY(build_overlay_window(app));
  std::vector<DisplayInfo> displays = list_displays();
  LogicalRect anchor = current_anchor(app, displays);
  tab_menu_expanded().store(expanded);
  MURMLET_TRY_VOID(anchor_panel_position(window, displays, anchor, expanded));
  MURMLET_TRY_VOID(
      shell::run_on_main_without_activation(app, [window, generation] { reveal_tab_menu(window, generation); }));
  watch_outside_clicks(app, runtime, generation);
  return ok();
}

Result<shell::Window> build_overlay_window(const shell::App& app) {
  shell::Window window = MURMLET_TRY(shell::create_window(app, shell::WindowOptions{
                                                                   .label = std::string(kOverlayWindowLabel),
                                                                   .url = std::string(kOverlayWindowUrl),
                                                                   .title = "Murmlet",
                                                                   .inner_size = {kPanelWidth, kPanelHeight},
                                                                   .visible = false,
                                                                   .focused = false,
                                                                   .decorated = false,
                                                                   .shadow = false,
                                                                   .transparent = true,
                                                                   .resizable = false,
                                                                   .always_on_top = true,
                                                               }));
  (void)shell::set_window_on_all_workspaces(window, true);
  overlay_revealed().store(false);
  return window;
}

void resize_tab_menu_for_state(const shell::App& app, const AppState& snapshot) {
  if (!tab_menu_shown().load()) return;
  bool expanded = tab_menu_expanded_for(snapshot);
  // The swap lets only one publisher re-place the window for each change.
  if (tab_menu_expanded().exchange(expanded) == expanded) return;
  std::optional<shell::Window> window = shell::find_window(app, kOverlayWindowLabel);
  if (!window) return;
  std::vector<DisplayInfo> displays = list_displays();
  (void)anchor_panel_position(*window, displays, current_anchor(app, displays), expanded);
}

void install_tab_menu_resizing(const shell::App& app) {
  // A weak handle: the hook lives in the application's own event sink.
  std::weak_ptr<shell::detail::ShellCore> weak = app.core;
  shell::set_snapshot_hook(shell::event_sink(app), [weak](const AppState& snapshot) {
    if (auto core = weak.lock()) resize_tab_menu_for_state(shell::App{std::move(core)}, snapshot);
  });
}

namespace {

bool is_running_dictation(DictationState state) {
  return state == DictationState::Loading || state == DictationState::Listening || state == DictationState::Finishing ||
         state == DictationState::Cleaning;
}

// The tab menu shown or hidden as the state says, with the height its dictation needs, under
// overlay_lock; the snapshot it was placed by.
Result<AppState> place_tab_menu_as_state_says(const std::shared_ptr<Runtime>& runtime, const shell::App& app) {
  auto serialised = lock(runtime->windows.overlay_lock);
  if (!serialised) return fail(std::string(kInterruptedOperationMessage));
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(*runtime)));
  MURMLET_TRY_VOID(place_overlay_screen_tab(app, runtime, snapshot.tab_visible, tab_menu_expanded_for(snapshot)));
  return snapshot;
}

// What a published dictation asks of the windows: at its start the tab menu as the start left
// it in the state and, with the indicator on, a fresh cursor window (without it, none); at its
// end the cursor window closes, at once after a cancel, a moment later after a failure or once
// its text was delivered, so that the last status stays readable.
struct WindowsForStart {
  bool cursor_indicator = false;
};
enum class CursorClose { Now, Later };
using DictationWindowsStep = std::variant<WindowsForStart, CursorClose>;

// What the windows know of the published dictations, per application. Steps are decided in the
// order the snapshots were built (their revisions) and carried out in that order, one at a
// time, on the blocking pool.
struct DictationWindowsFollower {
  std::weak_ptr<Runtime> runtime;
  std::mutex mutex;
  std::uint64_t newest_revision = 0;
  // The engine session the windows were last shown for, until its end was seen.
  std::optional<std::uint64_t> shown_session;
  std::deque<DictationWindowsStep> steps;
  bool carrying_out = false;
};

std::optional<DictationWindowsStep> decide_dictation_windows_step(DictationWindowsFollower& follower,
                                                                  const AppState& snapshot) {
  // A snapshot built before one already seen says nothing new: publishers race each other.
  if (snapshot.revision <= follower.newest_revision) return std::nullopt;
  follower.newest_revision = snapshot.revision;
  if (snapshot.session_id && is_running_dictation(snapshot.state) && snapshot.session_id != follower.shown_session) {
    follower.shown_session = snapshot.session_id;
    return WindowsForStart{snapshot.settings.cursor_indicator};
  }
  if (!follower.shown_session || snapshot.session_id == follower.shown_session) return std::nullopt;
  // A failure leaves the error, a delivery the result of the session; a cancel clears both.
  const bool keeps_a_status =
      snapshot.state == DictationState::Error || snapshot.result_session_id == follower.shown_session;
  follower.shown_session.reset();
  return keeps_a_status ? CursorClose::Later : CursorClose::Now;
}

// The text of the last failure, if any.
std::optional<std::string> carry_out_dictation_windows_step(const DictationWindowsStep& step,
                                                            const std::shared_ptr<Runtime>& runtime,
                                                            const shell::App& app) {
  if (const auto* close = std::get_if<CursorClose>(&step)) {
    if (*close == CursorClose::Now) {
      hide_cursor_window(app);
    } else {
      schedule_cursor_window_hide(app);
    }
    return std::nullopt;
  }
  std::optional<std::string> failure;
  if (auto placed = place_tab_menu_as_state_says(runtime, app); !placed) failure = placed.error().message;
  if (std::get<WindowsForStart>(step).cursor_indicator) {
    if (auto shown = show_cursor_window(app); !shown) failure = shown.error().message;
  } else if (shell::find_window(app, kCursorWindowLabel)) {
    hide_cursor_window(app);
  }
  return failure;
}

void carry_out_dictation_windows_steps(const shell::App& app,
                                       const std::shared_ptr<DictationWindowsFollower>& follower) {
  for (;;) {
    DictationWindowsStep step;
    {
      std::scoped_lock hold(follower->mutex);
      if (follower->steps.empty()) {
        follower->carrying_out = false;
        return;
      }
      step = follower->steps.front();
      follower->steps.pop_front();
    }
    std::shared_ptr<Runtime> runtime = follower->runtime.lock();
    if (!runtime) continue;
    // A window that cannot be built or placed becomes the message, as for any start that did
    // not fully succeed.
    if (std::optional<std::string> failure = carry_out_dictation_windows_step(step, runtime, app)) {
      set_app_message_and_publish(snapshot_sources(*runtime), shell::event_sink(app), std::move(*failure));
    }
  }
}

void follow_published_dictation(const shell::App& app, const std::shared_ptr<DictationWindowsFollower>& follower,
                                const AppState& snapshot) {
  {
    std::scoped_lock hold(follower->mutex);
    std::optional<DictationWindowsStep> step = decide_dictation_windows_step(*follower, snapshot);
    if (!step) return;
    follower->steps.push_back(*step);
    if (follower->carrying_out) return;
    follower->carrying_out = true;
  }
  // Off the publishing thread: a publisher may hold overlay_lock (refresh_overlay_visibility
  // does) or be the main thread, which building a window waits for.
  if (!shell::spawn_blocking(app, [app, follower] { carry_out_dictation_windows_steps(app, follower); })) {
    std::scoped_lock hold(follower->mutex);
    follower->steps.clear();
    follower->carrying_out = false;
  }
}

void install_dictation_windows_following(const std::shared_ptr<Runtime>& runtime, const shell::App& app) {
  auto follower = std::make_shared<DictationWindowsFollower>();
  follower->runtime = runtime;
  // A dictation that runs already has its windows.
  if (auto state = lock_app_state(runtime->app_state); state && is_running_dictation((*state)->state)) {
    follower->shown_session = (*state)->session_id;
  }
  // A weak handle: the hook lives in the application's own event sink.
  std::weak_ptr<shell::detail::ShellCore> weak = app.core;
  shell::set_snapshot_hook(shell::event_sink(app), [weak, follower](const AppState& snapshot) {
    std::shared_ptr<shell::detail::ShellCore> core = weak.lock();
    if (!core) return;
    shell::App app{std::move(core)};
    resize_tab_menu_for_state(app, snapshot);
    follow_published_dictation(app, follower, snapshot);
  });
}

}  // namespace

Result<void> sync_dictation_windows(const std::shared_ptr<Runtime>& runtime, const shell::App& app) {
  install_dictation_windows_following(runtime, app);
  AppState snapshot = MURMLET_TRY(place_tab_menu_as_state_says(runtime, app));
  bool dictating = snapshot.state != DictationState::Idle && snapshot.state != DictationState::Error;
  bool cursor_open = shell::find_window(app, kCursorWindowLabel).has_value();
  if (dictating && snapshot.settings.cursor_indicator && !cursor_open) return show_cursor_window(app);
  if (!(dictating && snapshot.settings.cursor_indicator) && cursor_open) hide_cursor_window(app);
  return ok();
}

bool is_overlay_visible(const shell::App& app) {
  std::optional<shell::Window> window = shell::find_window(app, kOverlayWindowLabel);
  if (!window) return false;
  Result<shell::WindowState> state = shell::window_state(*window);
  return state && state->visible;
}

Error drag_screen_tab(const shell::App& app, std::string_view calling_window_label) {
  if (calling_window_label.empty() || !shell::find_window(app, calling_window_label)) {
    return Error{std::string(kNotAWebviewWindow)};
  }
  if (calling_window_label == kOverlayWindowLabel) return Error{std::string(kScreenTabDragUnavailable)};
  return Error{std::string(kScreenTabDragByLogo)};
}

}  // namespace murmlet
