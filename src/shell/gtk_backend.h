#pragma once
// Inside the shell: the desktop backend on GTK 3 and WebKitGTK. Each window is a GTK window
// holding one web view that loads the embedded front end from the application's own scheme;
// pages call in through a script message channel and hear events through script evaluated in
// their view; status-bar items go through the status-notifier host (libayatana-appindicator3).
// Only src/shell/ includes this header; toolkit types stay in gtk_backend.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "shell/file_drag.h"
#include "shell/tray.h"
#include "shell/windows.h"

namespace murmlet::shell::detail {

struct ShellCore;
struct GtkBackend;

struct GtkLoop {
  std::shared_ptr<GtkBackend> backend;
};

// Opens the display and prepares the web context that serves the embedded front end. Fails
// with a sentence when there is no display to open.
Result<GtkLoop> open_gtk_loop(const std::shared_ptr<ShellCore>& core);

bool gtk_post(GtkLoop& loop, std::move_only_function<void()> job);
void gtk_run(GtkLoop& loop);
void gtk_quit(GtkLoop& loop);
// After the loop: drops queued jobs, closes every native window and status-bar item.
void gtk_drain(GtkLoop& loop);

// Main thread only, without `core.mutex` held.
Result<void> gtk_create_window(GtkLoop& loop, std::uint64_t id, const WindowOptions& options, const std::string& url);
void gtk_destroy_window(GtkLoop& loop, std::uint64_t id);
void gtk_apply_window_state(GtkLoop& loop, std::uint64_t id, const WindowState& before, const WindowState& after);
void gtk_start_window_drag(GtkLoop& loop, std::uint64_t id);
// Starts the file drag of file_drag.h from the window, under the pointer.
Result<void> gtk_begin_file_drag(GtkLoop& loop, std::uint64_t id, const FileDrag& drag);
Result<void> gtk_apply_tray_item(GtkLoop& loop, const TrayItemRecord& item);
void gtk_remove_tray_item(GtkLoop& loop, std::string_view item_id);
Result<void> gtk_popup_menu(GtkLoop& loop, std::uint64_t window_id, const TrayMenu& menu);

enum class FileDialogKind { Open, Save };
// Runs the native file chooser modal to the window; the chosen path (or paths), or null.
Result<json::Value> gtk_file_dialog(GtkLoop& loop, std::uint64_t window_id, FileDialogKind kind,
                                    const json::Value& args);

// Shows an informational message dialog without a parent and returns at once; `on_answer` runs
// once on the main thread, with the pressed button's text or none when the dialog ended another
// way (closed, or destroyed at the end of the run).
void gtk_show_message_dialog(GtkLoop& loop, const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons,
                             std::move_only_function<void(std::optional<std::string>)> on_answer);

// Any thread: queues the event for the window's page.
void gtk_deliver_event(GtkLoop& loop, std::uint64_t window_id, std::string_view event, std::string_view payload);

}  // namespace murmlet::shell::detail
