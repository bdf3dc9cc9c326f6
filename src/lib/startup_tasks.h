#pragma once
// The small tasks the shell runs beside its event loop that wire the subsystems together: the
// start-up task (the punctuation recommendation, the queued setup download, the first page), and
// the hide and exit tasks behind closing the main window and exiting with a code. Every task is
// detached and reports failures only as the application message.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/application_run.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

// What the start-up task reaches beyond the runtime. Empty members leave their step out.
struct StartupTaskHooks {
  std::function<Result<void>(const shell::App&, std::string_view page)> show_main_window;
  std::function<void(const shell::App&, const std::shared_ptr<Runtime>&)> start_queued_setup_download;
  std::vector<std::string> process_arguments;
};

// The first page: "setup" while setup is incomplete, else "report" with a pending crash, else
// none after a launch with --startup, else "dictation".
std::optional<std::string_view> choose_first_page(const shell::App& app, Runtime& runtime,
                                                  const std::vector<std::string>& process_arguments);

asio::awaitable<void> run_startup_task(shell::App app, std::shared_ptr<Runtime> runtime, StartupTaskHooks hooks);

// Stops the microphone check, then hides the main window; when the check cannot be stopped the
// window stays open with the error as the application message.
void hide_main_window_task(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

// The exit preparation of the run: stops the microphone check; on failure the error becomes the
// application message and the exit is refused.
ExitClearance prepare_exit_for_runtime(const shell::App& app);

}  // namespace murmlet
