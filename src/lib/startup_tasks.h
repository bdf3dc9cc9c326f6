#pragma once
// The small tasks the shell runs beside its event loop: the start-up task (a one-time settings
// migration, the queued setup download, the first page), the meeting-recording monitor, the
// tray's copy of the original dictation, and the hide and exit tasks behind closing the main window and exiting with a code. Every task is
// detached and reports failures only as the application message.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/clock.h"
#include "lib/application_run.h"
#include "base/result.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

// What the start-up task reaches beyond the runtime. Empty members leave their step out.
struct StartupTaskHooks {
  std::function<Result<void>(const shell::App&, std::string_view page)> show_main_window;
  std::function<void(const shell::App&, const std::shared_ptr<Runtime>&)> start_queued_setup_download;
  std::vector<std::string> process_arguments;
};

// The package the migration queues.
inline constexpr std::string_view kPunctuationV2PackageId = "murmlet-punct-v2";

enum class MigrationOutcome { Applied, NotApplicable };

// Queues the second punctuation package once for users whose cleanup is rules-only, and records
// that the recommendation was handled. An error names the step that failed.
Result<MigrationOutcome> migrate_punctuation_recommendation(const shell::App& app, Runtime& runtime);

// The first page: "setup" while setup is incomplete, else "report" with a pending crash, else
// none after a launch with --startup, else "dictation".
std::optional<std::string_view> choose_first_page(const shell::App& app, Runtime& runtime,
                                                  const std::vector<std::string>& process_arguments);

asio::awaitable<void> run_startup_task(shell::App app, std::shared_ptr<Runtime> runtime, StartupTaskHooks hooks);

inline constexpr std::chrono::milliseconds kRecordingMonitorPeriod{200};

// While the runtime lives: every 200 ms (after a fresh sleep) copies the running recording's
// live values into the application state and publishes it, and stops a recording whose capture
// failed.
asio::awaitable<void> run_recording_monitor(shell::App app, std::weak_ptr<Runtime> runtime, Clock clock);

inline constexpr std::string_view kReviewIncompleteBeforeCopyMessage =
    "Open Dictation to review incomplete recognition before copying it.";

// The tray's "Copy original dictation": copies the current result's original text; an incomplete
// recognition is not copied but sent to review, and a refusal becomes the application message.
asio::awaitable<void> copy_original_dictation_task(shell::App app, std::shared_ptr<Runtime> runtime);

// Stops the microphone check, then hides the main window; when the check cannot be stopped the
// window stays open with the error as the application message.
void hide_main_window_task(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

// The exit preparation of the run: stops the microphone check; on failure the error becomes the
// application message and the exit is refused.
ExitClearance prepare_exit_for_runtime(const shell::App& app);

}  // namespace murmlet
