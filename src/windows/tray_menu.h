#pragma once
// The status-bar item `murmlet` with its menu, and the handlers of its events: a chosen menu
// entry, and the icon's own clicks and hover. A left click toggles the dictation controls (the
// tab menu), a right-button press opens the menu, and every press and hover keeps the tab menu's
// anchor current. The handlers run on the main thread and hand all real work to the blocking
// pool or the async runtime.
//
// Quitting, copying the original dictation and starting or stopping a dictation belong to other
// modules; the set-up passes them in as TrayActions, with the runtime they act on. An action left
// empty makes its entry do nothing, and so does every entry once the runtime is gone.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "shell/app.h"
#include "shell/tray.h"
#include "windows/menu_panel.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kTrayIconId = "murmlet";
inline constexpr std::string_view kTrayStartTooltip = "Murmlet \u00B7 local dictation";
// Left clicks on the icon closer together than this count as one toggle.
inline constexpr Duration kTabToggleDebounce = std::chrono::milliseconds(400);

struct TrayActions {
  // Starts the quit sequence on the async runtime and returns at once.
  std::function<void(const shell::App& app, std::shared_ptr<Runtime> runtime)> start_quit;
  // Starts the copy of the original dictation text on the async runtime and returns at once.
  std::function<void(const shell::App& app, std::shared_ptr<Runtime> runtime)> start_copy_original;
  // The Runtime's dictation generation now; a start goes ahead only while it is unchanged.
  std::function<std::uint64_t(Runtime& runtime)> dictation_generation;
  // The id of the running session; fails with the lock's text.
  std::function<Result<std::uint64_t>(Runtime& runtime)> claim_dictation_session_id;
  // Blocking: start a dictation aimed at `target`, or stop the session `session_id`.
  std::function<Result<void>(const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                             std::optional<pid_t> target, std::uint64_t generation)>
      begin_dictation;
  std::function<Result<void>(Runtime& runtime, const shell::App& app, std::uint64_t session_id)> end_dictation;
};

// The menu: "Open Murmlet", "Dictation controls", "Start / stop dictation", "Copy original
// dictation", a separator and "Quit Murmlet".
shell::TrayMenu build_tray_menu();

// Creates the status-bar item with its icon, start tooltip, menu and both handlers, which act on
// `runtime`; the menu does not open on a left click.
Result<void> build_tray_icon(const shell::App& app, std::weak_ptr<Runtime> runtime, TrayActions actions);

// The menu-event handler. Main thread; returns at once.
void handle_tray_menu_event(const shell::App& app, const std::weak_ptr<Runtime>& runtime, const TrayActions& actions,
                            const shell::TrayMenuEvent& event);

// The icon-event handler. Main thread; returns at once.
void toggle_dictation_controls(const shell::TrayMenu& menu, const shell::App& app,
                               const std::weak_ptr<Runtime>& runtime, const TrayActions& actions,
                               const shell::TrayIconEvent& event);

// The right-button task (blocking pool): hides the tab menu, then pops the menu up in the main
// window, else the overlay window, built for it when needed.
void open_tray_context_menu(const shell::App& app, const std::weak_ptr<Runtime>& runtime, const shell::TrayMenu& menu,
                            const TrayActions& actions);

// The last left click on the icon that was taken as a toggle (none at start).
PoisonableMutex<std::optional<Instant>>& tab_toggle_instant();

// Whether the status-bar item exists.
bool has_tray_icon(const shell::App& app);

// The icon's rectangle as the shell reports it; main thread only.
std::optional<ShellRect> tray_icon_rect(const shell::App& app);

}  // namespace murmlet
