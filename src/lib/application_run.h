#pragma once
// The application role of the process: what runs once no worker flag has claimed it.
//
// The run builds the desktop shell with its services (single instance, native dialogs, updater,
// process, global shortcut, in that order), the handler of page calls, the set-up hook and the
// window-event handler, then hands the main thread to the shell's event loop. Its run-event
// handler carries three decisions: closing the last window never quits (the application lives
// on in the status bar), an exit with a code waits until the exit task has approved it, and the
// final exit removes the crash monitor's session marker, so that the next start knows this run
// ended cleanly.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "lib/entry.h"
#include "shell/app.h"
#include "shell/app_config.h"

namespace murmlet {

// Repeats the worker checks (so that it can serve as the entry by itself), takes the start
// instant, handles --register-startup, prepares the process environment, builds the generated
// configuration on its own thread and runs the desktop application. Never returns: the process
// ends with the code of the exit that was let through.
[[noreturn]] void run_application(const ProcessArguments& arguments);

enum class ExitClearance { Proceed, Refused };

// What the exit task does before it approves an exit with a code: it ends what must not run
// on (the first-run microphone check). When that fails it reports why itself and answers
// Refused; the application then keeps running.
using ExitPreparation = std::function<ExitClearance(const shell::App&)>;

// Runs once on the main thread when the loop is ready, with the start instant of the run.
using ApplicationSetUp = std::move_only_function<Result<void>(const shell::App&, Instant start)>;

// Opens or brings forward the main window on a page; called on the blocking pool.
using ShowMainWindow = std::function<Result<void>(const shell::App&, std::string_view page)>;

// What the application plugs into the shell. Empty members leave the step out.
struct ApplicationHooks {
  shell::CommandHandler commands;
  ApplicationSetUp set_up;
  shell::WindowEventHandler window_events;
  shell::SecondLaunchHandler second_launch;
  ShowMainWindow show_main_window;  // for the system's reopen request
  ExitPreparation prepare_exit;
  shell::ExternalLinkOpener external_link_opener;
};

// The hooks of this build.
ApplicationHooks application_hooks();

struct DesktopRunOptions {
  // Gtk falls back to Headless, with a line on standard error, when the display cannot be opened.
  shell::ShellBackend backend = shell::ShellBackend::Headless;
  // This launch's arguments, handed to the running instance when there is one.
  std::vector<std::string> arguments;
  shell::ExitSignals exit_signals = shell::ExitSignals::Ignore;
  Instant start_instant = std::chrono::steady_clock::now();
};

// Builds the shell from `context` and `hooks` and runs it on the calling thread; returns the
// process's exit status: the code of the exit that was let through, 1 when the shell could not
// be built ("Murmlet could not start: …") or the set-up failed ("Failed to setup app: …").
int run_desktop_application(ApplicationContext context, ApplicationHooks hooks, DesktopRunOptions options);

// Gtk when a display is named (DISPLAY or WAYLAND_DISPLAY set and not empty), else Headless.
shell::ShellBackend desktop_backend_for_environment();

// The run's own state, managed by the shell for the whole run.
struct ApplicationRunState {
  // Set by the exit task just before it asks again to exit; lets that request through.
  std::atomic<bool> exit_approved{false};
  ExitPreparation prepare_exit;
  ShowMainWindow show_main_window;
};

shell::RunEventResponse handle_run_event(const shell::App& app, const shell::RunEvent& event);

// The clean-exit marker that the crash monitor writes at start: crash/session.json in the data
// folder (MURMLET_DATA_DIR, else the default folder).
Result<std::filesystem::path> session_marker_path();

}  // namespace murmlet
