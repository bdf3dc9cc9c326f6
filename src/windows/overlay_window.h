#pragma once
// The tab menu: the dictation controls in the window `overlay`, hanging below the status-bar
// icon like a menu (600 × 48 points, 78 while a dictation or a meeting recording runs). This
// module decides when it is shown or hidden, builds, places, reveals and hides the window, has
// the keyboard focus handed back to the application that was in front before, and serves the
// tray icon's right-button menu.
//
// Every show or hide request spends a generation; the steps that run later (the reveal on the
// main thread, the outside-click monitor, its dismissal) carry their request's generation and
// do nothing once a newer request came.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_state.h"
#include "base/result.h"
#include "shell/app.h"
#include "shell/windows.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kOverlayWindowLabel = "overlay";
inline constexpr std::string_view kOverlayWindowUrl = "index.html?view=overlay&presentation=menubar";

// Raised by every show or hide request.
std::atomic<std::uint64_t>& overlay_generation();
// True once the reveal step of the current request has brought the window to the front.
std::atomic<bool>& overlay_revealed();
// The `show` of the last request.
std::atomic<bool>& tab_menu_shown();
// The height the last show request used, compared and replaced at each publication.
std::atomic<bool>& tab_menu_expanded();

// 78 points tall while a meeting records or a dictation is loading, listening, finishing or
// cleaning; 48 when idle or after an error.
bool tab_menu_expanded_for(const AppState& snapshot);

struct TabMenuRequest {
  bool show = false;
  // When the tab menu is already visible and shown again, leave the focus where it is.
  bool keep_focus = false;
  // When the tab menu is not visible yet, remember the frontmost application to hand the focus
  // back to later.
  bool capture_focus = false;
};

// The one entry that shows or hides the tab menu; holds overlay_lock throughout. Gives a fresh
// snapshot of the application state, or the text of the first failure.
Result<AppState> refresh_overlay_visibility(const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                                            TabMenuRequest request);

// Shows the tab menu with the given height (building the window when needed) or hides it; a
// shown tab menu closes on a press outside it, in `runtime`'s state. Takes no lock itself:
// callers hold overlay_lock.
Result<void> place_overlay_screen_tab(const shell::App& app, const std::weak_ptr<Runtime>& runtime, bool show,
                                      bool expanded);

// Builds the hidden overlay window.
Result<shell::Window> build_overlay_window(const shell::App& app);

// Publishing runs this with every snapshot it builds: while the tab menu is shown, a change of
// height re-places it. Nothing is revealed and no generation is spent.
void resize_tab_menu_for_state(const shell::App& app, const AppState& snapshot);

// Makes every publication of this application's state run resize_tab_menu_for_state.
void install_tab_menu_resizing(const shell::App& app);

// Brings the dictation windows in line with the application state, as the set-up does once
// before the first publication: shows or hides the tab menu as `tabVisible` says (holding
// overlay_lock), and closes a cursor window that no running dictation needs or opens one that a
// running dictation lacks. From then on the windows follow every publication of `runtime`'s
// state: the tab menu's height follows each snapshot; a dictation's start (a running state with
// a new engine session) shows the tab menu as its state says and, with the cursor indicator on,
// a fresh cursor window; its end closes the cursor window, at once after a cancel, 650 ms later
// after a failure or a delivery. The windows of a start and an end are built and closed on the
// blocking pool, in the order the snapshots were built.
Result<void> sync_dictation_windows(const std::shared_ptr<Runtime>& runtime, const shell::App& app);

// The window `overlay` exists and the shell reports it visible.
bool is_overlay_visible(const shell::App& app);

// The texts of `drag_screen_tab`, which cannot drag the tab on this platform.
inline constexpr std::string_view kScreenTabDragUnavailable =
    "Screen-tab monitor dragging is currently available on Windows.";
inline constexpr std::string_view kScreenTabDragByLogo = "Drag the screen tab using its logo.";
inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";

// The failure `drag_screen_tab` gives for a call from the window with this label.
Error drag_screen_tab(const shell::App& app, std::string_view calling_window_label);

}  // namespace murmlet
