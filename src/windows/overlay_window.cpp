#include "windows/overlay_window.h"

#include <memory>
#include <utility>

#include "app/app_snapshot.h"
#include "windows/cursor_window.h"
#include "windows/menu_panel.h"
#include "platform/workspace.h"
#include "platform/process.h"
#include "store/recognition_diagnostics.h"
#include "app/runtime.h"
#include "shell/native_window.h"
#include "windows/window_clock.h"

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

Result<AppState> refresh_overlay_visibility(Runtime& runtime, const shell::App& app, TabMenuRequest request) {
  auto serialised = lock(runtime.overlay_lock);
  if (!serialised) return fail(std::string(kInterruptedOperationMessage));

  bool was_visible = is_overlay_visible(app);
  // Hiding a visible tab menu always gives the focus back; showing a hidden one never does;
  // showing one already visible gives it back unless asked to keep it.
  bool restore = request.show && was_visible ? !request.keep_focus : was_visible;

  if (request.capture_focus && !is_overlay_visible(app)) {
    auto slot = lock(runtime.previous_frontmost_app);
    if (!slot) return fail(std::string(kInterruptedOperationMessage));
    **slot = frontmost_other_app_pid();
  }
  if (restore) {
    std::optional<pid_t> previous;
    {
      auto slot = lock(runtime.previous_frontmost_app);
      if (!slot) return fail(std::string(kInterruptedOperationMessage));
      previous = **slot;
    }
    // The slot keeps its value: a later hide hands the focus to the same application.
    if (previous) (void)restore_previous_focus(app, *previous);
  }

  SnapshotSources sources{runtime.app_state, runtime.updater, runtime.store};
  AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
  MURMLET_TRY_VOID(place_overlay_screen_tab(app, request.show, tab_menu_expanded_for(snapshot)));
  {
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    state->tab_visible = request.show;
    state->tab_expanded = request.show;
    state->tab_temporary = false;
  }
  publish_app_state(sources, shell::event_sink(app));
  return build_app_snapshot(sources);
}

Result<void> place_overlay_screen_tab(const shell::App& app, bool show, bool expanded) {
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
  watch_outside_clicks(app, generation);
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

Result<void> sync_dictation_windows(Runtime& runtime, const shell::App& app) {
  install_tab_menu_resizing(app);
  AppState snapshot;
  {
    auto serialised = lock(runtime.overlay_lock);
    if (!serialised) return fail(std::string(kInterruptedOperationMessage));
    snapshot = MURMLET_TRY(build_app_snapshot(SnapshotSources{runtime.app_state, runtime.updater, runtime.store}));
    MURMLET_TRY_VOID(place_overlay_screen_tab(app, snapshot.tab_visible, tab_menu_expanded_for(snapshot)));
  }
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

std::optional<pid_t> frontmost_other_app_pid() {
  std::optional<pid_t> pid = platform::frontmost_app_pid();
  if (pid && *pid == platform::current_process_id()) return std::nullopt;
  return pid;
}

bool restore_previous_focus(const shell::App& app, pid_t pid) {
  if (!platform::is_app_running(pid)) return false;
  // Focus is only handed back while this application holds it.
  if (platform::frontmost_app_pid() != platform::current_process_id()) return false;
  if (shell::is_main_thread(app)) return platform::activate_app_by_pid(pid);
  Result<bool> answer = shell::run_on_main_and_wait(app, [pid] { return platform::activate_app_by_pid(pid); },
                                                    kFocusAnswerBound, window_clock());
  return answer && *answer;
}

void restore_previous_focus_with_retries(const shell::App& app, pid_t pid) {
  using namespace std::chrono_literals;
  Clock clock = window_clock();
  for (Duration pause : {Duration(150ms), Duration(350ms), Duration(500ms)}) {
    sleep_for(clock, pause);
    (void)restore_previous_focus(app, pid);
  }
}

Error drag_screen_tab(const shell::App& app, std::string_view calling_window_label) {
  if (calling_window_label.empty() || !shell::find_window(app, calling_window_label)) {
    return Error{std::string(kNotAWebviewWindow)};
  }
  if (calling_window_label == kOverlayWindowLabel) return Error{std::string(kScreenTabDragUnavailable)};
  return Error{std::string(kScreenTabDragByLogo)};
}

}  // namespace murmlet
