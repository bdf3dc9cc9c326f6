/*
 * Turns events of the tray icon and its menu into work on the dictation and the tab menu. The
 * icon's own menu and the one popped up on a right press end in the same entry handler, which
 * picks the action by the entry's id. The handlers hold the runtime weakly and lock it when it is
 * needed; window and dictation work then goes to the blocking pool, where failures of starting,
 * stopping, showing or toggling become the application message. The one state kept here is the
 * instant of the last accepted left click.
 */
#include "windows/tray_menu.h"

#include <string>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/focus_return.h"
#include "platform/process.h"
#include "shell/async_runtime.h"
#include "shell/brand_icons.h"
#include "shell/window_clock.h"
#include "store/recognition_diagnostics.h"
#include "windows/main_window.h"
#include "windows/overlay_window.h"

namespace murmlet {

namespace {

// A failure's text becomes the application message.
template <class T>
void report(const shell::App& app, Runtime& runtime, const Result<T>& outcome) {
  // A success leaves the current message as it is.
  if (!outcome) set_app_message_and_publish(snapshot_sources(runtime), shell::event_sink(app), outcome.error().message);
}

// Runs `job` on the blocking pool with the runtime the tray acts on.
void on_pool(const shell::App& app, std::shared_ptr<Runtime> runtime,
             std::move_only_function<void(const shell::App&, const std::shared_ptr<Runtime>&)> job) {
  (void)shell::spawn_blocking(
      app, [app, runtime = std::move(runtime), job = std::move(job)]() mutable { job(app, runtime); });
}

// Chooses between start and stop by the state at the click, not by the state when the job runs:
// all that the choice needs is read here and travels with the job by value.
void start_or_stop_dictation(const shell::App& app, std::shared_ptr<Runtime> runtime, const TrayActions& actions) {
  // Read on the main thread, acted on later: the generation lets the start refuse when the
  // dictation changed in between.
  Result<AppState> snapshot = build_app_snapshot(snapshot_sources(*runtime));
  std::uint64_t generation = actions.dictation_generation ? actions.dictation_generation(*runtime) : 0;
  // Taken before the hop to the pool, because another application may be in front by the time the
  // job runs.
  std::optional<pid_t> target = frontmost_other_app_pid();
  // Stays empty when the snapshot fails; the job then treats the click as a start.
  std::optional<DictationState> state;
  if (snapshot) state = snapshot->state;
  std::optional<std::uint64_t> session;
  // Claiming the id now ties the stop to the session that ran at the click. If the claim fails,
  // `session` stays empty and the job stops nothing.
  if (state == DictationState::Loading || state == DictationState::Listening) {
    if (actions.claim_dictation_session_id) {
      if (Result<std::uint64_t> claimed = actions.claim_dictation_session_id(*runtime)) session = *claimed;
    }
  }
  on_pool(
      app, std::move(runtime),
      [actions, state, generation, target, session](const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
        if (!state || state == DictationState::Idle || state == DictationState::Error) {
          if (actions.begin_dictation) report(app, *runtime, actions.begin_dictation(runtime, app, target, generation));
        } else if (state == DictationState::Loading || state == DictationState::Listening) {
          if (session && actions.end_dictation) report(app, *runtime, actions.end_dictation(*runtime, app, *session));
        }
        // Finishing or cleaning: the text is on its way; nothing to do.
      });
}

// A left click released: toggles the tab menu unless one was taken less than 400 ms ago.
void toggle_tab_menu(const shell::App& app, const std::weak_ptr<Runtime>& weak_runtime) {
  {
    // The guard lives only in this block, so the lock is free again before the pool job is queued.
    // If the lock cannot be had, the click is dropped.
    auto slot = lock(tab_toggle_instant());
    if (!slot) return;
    Instant current = now(window_clock());
    // `*slot` is the guard, `**slot` the optional inside it and `***slot` the stored instant; the
    // first click finds the optional empty and is taken.
    if (**slot) {
      Duration since = current - ***slot;
      // A dropped click does not move the stored instant. After a toggle at 1000 ms, a click at
      // 1300 is dropped, and one at 1400 is taken because exactly 400 ms is enough. A time earlier
      // than the stored one is dropped too.
      if (since < Duration::zero() || since < kTabToggleDebounce) return;
    }
    **slot = current;
    record_recognition_event("tab-menu-toggle", "screen-tab", platform::current_process_id(), 0, 0, 0);
  }
  (void)shell::spawn_blocking(app, [app, weak_runtime] {
    std::shared_ptr<Runtime> runtime = weak_runtime.lock();
    if (!runtime) return;
    Result<AppState> snapshot = build_app_snapshot(snapshot_sources(*runtime));
    // A failed snapshot counts as hidden, so the click then asks for the tab menu to be shown.
    bool visible = snapshot && snapshot->tab_visible;
    report(app, *runtime,
           refresh_overlay_visibility(runtime, app, TabMenuRequest{.show = !visible, .keep_focus = true}));
  });
}

ShellRect shell_rect(const shell::TrayRect& rect) {
  return ShellRect{shell::PhysicalPosition{rect.x, rect.y}, shell::PhysicalSize{rect.width, rect.height}};
}

}  // namespace

// The ids are what handle_tray_menu_event compares, so an id changed here must change there too;
// an id it does not know does nothing. The labels can change freely.
shell::TrayMenu build_tray_menu() {
  return shell::TrayMenu{{
      shell::TrayMenuItem{"settings", "Open Murmlet"},
      shell::TrayMenuItem{"screen-tab", "Dictation controls"},
      shell::TrayMenuItem{"dictation", "Start / stop dictation"},
      shell::TrayMenuItem{"original", "Copy original dictation"},
      shell::TrayMenuSeparator{},
      shell::TrayMenuItem{"quit", "Quit Murmlet"},
  }};
}

Result<void> build_tray_icon(const shell::App& app, std::weak_ptr<Runtime> runtime, TrayActions actions) {
  // Both handlers share this one constant copy of the actions, and they keep the runtime only
  // weakly, so the tray item does not keep it alive.
  auto shared = std::make_shared<const TrayActions>(std::move(actions));
  shell::TrayMenu menu = build_tray_menu();
  return shell::create_tray_item(
      app, shell::TrayItemOptions{
               .id = std::string(kTrayIconId),
               .icon_png = std::string(tray_icon_png()),
               .icon_is_template = true,
               .tooltip = std::string(kTrayStartTooltip),
               .menu = menu,
               .menu_on_left_click = false,
               .on_menu_event =
                   [runtime, shared](const shell::App& app, const shell::TrayMenuEvent& event) {
                     handle_tray_menu_event(app, runtime, *shared, event);
                   },
               .on_icon_event =
                   [runtime, shared, menu](const shell::App& app, const shell::TrayIconEvent& event) {
                     toggle_dictation_controls(menu, app, runtime, *shared, event);
                   },
           });
}

void handle_tray_menu_event(const shell::App& app, const std::weak_ptr<Runtime>& weak_runtime,
                            const TrayActions& actions, const shell::TrayMenuEvent& event) {
  // The strong reference taken here is handed on to the jobs, so the runtime outlives the
  // handler's return for as long as a job needs it.
  std::shared_ptr<Runtime> runtime = weak_runtime.lock();
  if (!runtime) return;
  const std::string& id = event.entry_id;
  if (id == "quit") {
    record_recognition_event("tray-quit-requested", "", platform::current_process_id(), 0, 0, 0);
    if (actions.start_quit) actions.start_quit(app, runtime);
  } else if (id == "settings") {
    (void)shell::spawn_blocking(app, [app, runtime] { open_dictation_page(app, *runtime); });
  } else if (id == "original") {
    if (actions.start_copy_original) actions.start_copy_original(app, runtime);
  } else if (id == "screen-tab") {
    // Unlike a left click on the icon, this entry does not toggle: with the tab menu already
    // visible it asks for it to be shown again.
    on_pool(app, runtime, [](const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
      report(app, *runtime,
             refresh_overlay_visibility(runtime, app,
                                        TabMenuRequest{.show = true, .keep_focus = true, .capture_focus = true}));
    });
  } else if (id == "dictation") {
    start_or_stop_dictation(app, std::move(runtime), actions);
  }
}

void toggle_dictation_controls(const shell::TrayMenu& menu, const shell::App& app,
                               const std::weak_ptr<Runtime>& runtime, const TrayActions& actions,
                               const shell::TrayIconEvent& event) {
  // Null for events other than clicks; those can still update the anchor below, but go no further.
  const auto* click = std::get_if<shell::TrayClick>(&event.action);
  if (click && click->state == shell::MouseButtonState::Pressed) record_tray_press();

  // Every click, double click, enter and leave keeps the anchor current; moves do not.
  if (!std::holds_alternative<shell::TrayPointerMoved>(event.action)) {
    update_anchor_from_icon_event(shell_rect(event.rect));
  }

  if (click == nullptr) return;
  // The right button acts on its press and the left one on its release, so the two halves of one
  // click do not act twice.
  if (click->button == shell::MouseButton::Right && click->state == shell::MouseButtonState::Pressed) {
    (void)shell::spawn_blocking(app,
                                [app, runtime, menu, actions] { open_tray_context_menu(app, runtime, menu, actions); });
    return;
  }
  if (click->button == shell::MouseButton::Left && click->state == shell::MouseButtonState::Released) {
    toggle_tab_menu(app, runtime);
  }
}

void open_tray_context_menu(const shell::App& app, const std::weak_ptr<Runtime>& runtime, const shell::TrayMenu& menu,
                            const TrayActions& actions) {
  // A default request has `show` false, which hides the tab menu. Its outcome is ignored, so the
  // menu still opens after a failure. With the runtime gone this step is skipped and the menu
  // opens all the same.
  if (std::shared_ptr<Runtime> shared = runtime.lock()) {
    (void)refresh_overlay_visibility(shared, app, TabMenuRequest{});
  }
  std::optional<shell::Window> host = shell::find_window(app, kMainWindowLabel);
  if (!host) host = shell::find_window(app, kOverlayWindowLabel);
  if (!host) {
    if (Result<shell::Window> built = build_overlay_window(app)) host = *built;
  }
  // Looks once more after a failed build, since another task may have created the window in the
  // meantime.
  if (!host) host = shell::find_window(app, kOverlayWindowLabel);
  if (!host) return;
  (void)shell::popup_menu(*host, menu, [runtime, actions](const shell::App& app, const shell::TrayMenuEvent& event) {
    // Works on captured copies of the actions and the weak runtime, not on this call's arguments.
    handle_tray_menu_event(app, runtime, actions, event);
  });
}

// A function-local static, so it is constructed on first use, and safely so when two threads come
// first together.
PoisonableMutex<std::optional<Instant>>& tab_toggle_instant() {
  static PoisonableMutex<std::optional<Instant>> slot;
  return slot;
}

bool has_tray_icon(const shell::App& app) { return shell::tray_item(app, kTrayIconId).has_value(); }

std::optional<ShellRect> tray_icon_rect(const shell::App&) {
  // The status-notifier protocol that carries the item on this desktop never tells an item where
  // its icon is drawn, so the shell has no rectangle to report; the anchor comes from the
  // rectangles of the icon's own events instead (update_anchor_from_icon_event).
  return std::nullopt;
}

}  // namespace murmlet
