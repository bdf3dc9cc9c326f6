// The window, screen-tab, page and snapshot commands, as both doors reach them.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "app/runtime.h"
#include "app/snapshot_refresh.h"
#include "commands/command_table.h"
#include "shell/async_runtime.h"
#include "shell/windows.h"
#include "windows/main_window.h"
#include "windows/overlay_window.h"

namespace murmlet {

namespace {

// Dragging across monitors is not offered here: the answer is the refusal for the calling window.
asio::awaitable<Result<void>> drag_screen_tab_body(CommandContext context) {
  Result<shell::App> app = context.shell_app();
  if (!app) co_return std::unexpected(app.error());
  co_return std::unexpected(drag_screen_tab(*app, context.window_label));
}

// The settings pages a caller may open; the main window's report page is not among them.
constexpr std::array<std::string_view, 6> kSettingsPages = {"setup",     "meetings",   "dictation",
                                                            "shortcuts", "appearance", "microphone"};

Result<void> show_page(const CommandContext& context, const std::string& page) {
  if (std::ranges::find(kSettingsPages, page) == kSettingsPages.end()) return fail("Choose a settings page.");
  shell::App app = MURMLET_TRY(context.shell_app());
  MURMLET_TRY_VOID(show_main_window(app, page));
  if (!shell::find_window(app, kMainWindowLabel)) return ok();
  // Every window hears it, not only the main one.
  const std::string payload = json::write_compact(json::Record(page)).value_or("\"\"");
  return shell::emit_event(context.events, "navigate-page", payload);
}

Result<AppState> get_snapshot(const CommandContext& context) {
  return refresh_snapshot(*context.runtime, context.events, system_machine_probes());
}

// Shows or hides the screen tab. Hiding it, or showing it with `expanded` false, hands the focus
// back to the application that was in front; an absent `expanded` leaves the focus where it is.
// `focus` true first remembers the application in front. `pinned` changes nothing here.
asio::awaitable<Result<AppState>> set_screen_tab(CommandContext context, bool visible, std::optional<bool> expanded,
                                                 std::optional<bool> focus, std::optional<bool> /*pinned*/) {
  shell::App app = *context.app;
  const TabMenuRequest request{
      .show = visible, .keep_focus = expanded.value_or(true), .capture_focus = focus.value_or(false)};
  auto refresh = [app, runtime = context.runtime, request] {
    return refresh_overlay_visibility(runtime, app, request);
  };
  Result<Result<AppState>> answer = co_await shell::run_blocking(app, std::move(refresh));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(*answer);
}

}  // namespace

std::vector<CommandRow> window_command_rows() {
  return {
      command_row<RunsOn::Task>("drag_screen_tab", TakesRuntime::No, no_arguments(), drag_screen_tab_body, no_result,
                                {.front_end = 58}),
      command_row<RunsOn::Task>(
          "set_screen_tab", TakesRuntime::Yes,
          arguments(flag("visible"), optional_flag("expanded"), optional_flag("focus"), optional_flag("pinned")),
          set_screen_tab, snapshot_output,
          {.front_end = 65, .socket = 14, .socket_args = "visible, expanded?, focus?, pinned?"}),
      command_row<RunsOn::BlockingPool>("show_page", TakesRuntime::No, arguments(text("page")), show_page, no_result,
                                        {.front_end = 54, .socket = 7, .socket_args = "page"}),
      command_row<RunsOn::BlockingPool>("get_snapshot", TakesRuntime::Yes, no_arguments(), get_snapshot,
                                        snapshot_output, {.front_end = 52, .socket = 3}),
  };
}

}  // namespace murmlet
