/*
 * Picks the page the application opens on and carries out the steps around its main window's
 * start, hiding and exit. The start-up coroutine sends its migration and the showing of the window
 * to the blocking pool, and chooses the page between the two, once the migration has ended. Hiding
 * and exiting both stop the microphone check first and go no further if that fails.
 */
#include "lib/startup_tasks.h"

#include <algorithm>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/audio/microphone_check.h"
#include "features/setup/punctuation_recommendation.h"
#include "features/setup/setup_check.h"
#include "setup/crash_monitor.h"
#include "shell/async_runtime.h"
#include "shell/windows.h"
#include "windows/main_window.h"

namespace murmlet {

std::optional<std::string_view> choose_first_page(const shell::App& app, Runtime& runtime,
                                                  const std::vector<std::string>& process_arguments) {
  if (!is_setup_complete(runtime)) return "setup";
  if (auto reports = shell::managed<CrashReports>(app)) {
    auto pending = read_pending_crash(*reports);
    // A failed read counts as no pending crash, so it cannot keep the application from choosing a
    // page.
    if (pending && *pending) return "report";
  }
  // Tested after setup and crash report, so a launch with --startup still opens a window for
  // either of those.
  if (std::ranges::find(process_arguments, "--startup") != process_arguments.end()) return std::nullopt;
  return "dictation";
}

asio::awaitable<void> run_startup_task(shell::App app, std::shared_ptr<Runtime> runtime, StartupTaskHooks hooks) {
  SnapshotSources sources = snapshot_sources(*runtime);
  // The settings locks and the file work block: the migration runs on the pool.
  auto migrate = [app, runtime] { return migrate_punctuation_recommendation(app, *runtime); };
  Result<Result<MigrationOutcome>> migrated = co_await shell::run_blocking(app, std::move(migrate));
  // The outer result is the blocking job's own failure, the inner one the migration's; both become
  // one error here.
  Result<MigrationOutcome> outcome = migrated ? std::move(*migrated) : std::unexpected(migrated.error());
  if (!outcome) {
    // A failed migration skips the queued download, but the first page is still chosen and shown
    // below.
    set_app_message_and_publish(sources, shell::event_sink(app), outcome.error().message);
  } else if (hooks.start_queued_setup_download) {
    hooks.start_queued_setup_download(app, runtime);
  }

  std::optional<std::string_view> page = choose_first_page(app, *runtime, hooks.process_arguments);
  if (!page || !hooks.show_main_window) co_return;
  auto show = [app, show_main_window = hooks.show_main_window, page = std::string(*page)] {
    return show_main_window(app, page);
  };
  Result<Result<void>> shown = co_await shell::run_blocking(app, std::move(show));
  Result<void> result = shown ? std::move(*shown) : std::unexpected(shown.error());
  if (!result) set_app_message_and_publish(sources, shell::event_sink(app), result.error().message);
}

void hide_main_window_task(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  if (auto stopped = stop_microphone_check(*runtime); !stopped) {
    set_app_message_and_publish(snapshot_sources(*runtime), shell::event_sink(app), stopped.error().message);
    return;
  }
  // A window that is not found, or that fails to hide, is passed over without a message.
  if (auto main = shell::find_window(app, kMainWindowLabel)) (void)shell::hide_window(*main);
}

ExitClearance prepare_exit_for_runtime(const shell::App& app) {
  std::shared_ptr<Runtime> runtime = shell::managed<Runtime>(app);
  // Before set-up has made the runtime managed there is no check that could be running.
  if (!runtime) return ExitClearance::Proceed;
  if (auto stopped = stop_microphone_check(*runtime); !stopped) {
    set_app_message_and_publish(snapshot_sources(*runtime), shell::event_sink(app), stopped.error().message);
    return ExitClearance::Refused;
  }
  return ExitClearance::Proceed;
}

}  // namespace murmlet
