#pragma once
// The desktop application shell: the one narrow interface through which the rest of the program
// reaches windows, the main loop, events, page calls and the async runtime.
//
// A Builder collects the shell services, the handler of page calls, the set-up hook and the
// window-event handler; build_app turns it and the generated configuration into an App; run_app
// hands the calling thread (the process's main thread) to the event loop until an exit request
// is let through. Every toolkit call happens on that thread: work from other threads reaches it
// through run_on_main, and handlers that run there (run events, window events, page calls) never
// wait.
//
// Backends: `Headless` keeps windows as records and records what reaches them; it serves tests
// and runs the application on a machine without a display, where the control socket still
// works. `Gtk` shows the same records as GTK windows with WebKitGTK web views and the
// status-bar items through the status-notifier host; it needs a display.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "json/json.h"
#include "shell/app_config.h"
#include "shell/events.h"

namespace murmlet::shell {

namespace detail {
struct ShellCore;
}

// A handle of the application. Copies share the one application; a task or handler keeps a copy
// for as long as it needs the shell.
struct App {
  std::shared_ptr<detail::ShellCore> core;
};

// A handle that does not keep the application alive. Whatever the application itself keeps (a
// managed value, and the threads such a value owns) holds this one instead of an App, so that
// the two never keep each other for ever.
struct WeakApp {
  std::weak_ptr<detail::ShellCore> core;
};

inline WeakApp weaken(const App& app) { return WeakApp{app.core}; }

// The application while it still exists.
inline std::optional<App> upgrade(const WeakApp& app) {
  std::shared_ptr<detail::ShellCore> core = app.core.lock();
  if (!core) return std::nullopt;
  return App{std::move(core)};
}

enum class ShellBackend { Headless, Gtk };

// ---- Run events --------------------------------------------------------------------------

enum class RunEventKind {
  Ready,          // the loop runs and the set-up hook has returned
  Reopen,         // the system asks the running application to reopen
  ExitRequested,  // an exit was asked for, with a code or (last window closed) without
  Exit,           // the final exit: the loop has ended
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::optional<int> exit_code;  // ExitRequested only
};

enum class RunEventResponse { Proceed, PreventExit };

// Runs on the main thread. PreventExit matters only for ExitRequested.
using RunEventHandler = std::function<RunEventResponse(const App&, const RunEvent&)>;

// ---- Shell services, registered in order -------------------------------------------------

using SecondLaunchHandler =
    std::function<void(const App&, std::vector<std::string> arguments, std::filesystem::path working_folder)>;

// Only one process of the application runs per data folder: a later launch hands its arguments
// and working folder to the first and ends with status 0 before anything of it is set up. The
// first hears of it on the main thread through `on_second_launch`. With no folder the service
// is registered but nothing is claimed.
struct SingleInstanceService {
  SecondLaunchHandler on_second_launch;
  std::filesystem::path folder;        // where the lock and the socket live: the data folder
  std::vector<std::string> arguments;  // this launch's, argument 0 first
};
// The pages' alert and confirmation boxes become the toolkit's message and confirmation dialogs;
// the file dialogs are served to the main window.
struct NativeDialogsService {};
// Settings from the generated configuration; the update logic itself is the core's.
struct UpdaterService {
  json::Value settings;
};
// Process control (exit, relaunch); no page is granted it.
struct ProcessService {};
// Registered without a shortcut or handler; the dictation shortcut comes during set-up.
struct GlobalShortcutService {};

using ShellService =
    std::variant<SingleInstanceService, NativeDialogsService, UpdaterService, ProcessService, GlobalShortcutService>;

// ---- Page calls --------------------------------------------------------------------------

// A call of an application command from a page, as the handler of page calls receives it.
struct CommandCall {
  std::string window_label;  // the calling window
  std::string command;
  json::Value args;  // an object
};

// The page's answer: the result as JSON text, or the error text. Called exactly once, from any
// thread.
using CallReply = std::move_only_function<void(Result<std::string>)>;

enum class CommandHandling { Handled, NotHandled };

// Handled: the handler has taken `reply` and answers through it. NotHandled (the name is not
// one of its commands): `reply` is left as it was and the shell answers "Command … not found".
// Runs on the main thread and must not wait.
using CommandHandler = std::function<CommandHandling(const App&, const CommandCall&, CallReply& reply)>;

// ---- Windows -----------------------------------------------------------------------------

struct Window {
  App app;
  std::string label;
  std::uint64_t id = 0;  // tells a window from a later one with the same label
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed };
enum class WindowEventResponse { Proceed, PreventClose };

// Runs on the main thread. PreventClose matters only for CloseRequested.
using WindowEventHandler = std::function<WindowEventResponse(const Window&, WindowEventKind)>;

// ---- Building and running ----------------------------------------------------------------

// The set-up hook: runs once on the main thread when the loop is ready, before any window
// exists. An error stops the run with "Failed to setup app: " and its text.
using SetUpHook = std::move_only_function<Result<void>(const App&)>;

// Opens an address outside the application in the user's browser; given to the shell for pages
// that try to navigate away from the application's own origin. Runs on the blocking pool.
using ExternalLinkOpener = std::function<void(const std::string& address)>;

enum class ExitSignals {
  Ignore,       // signals keep their default action (tests that run the loop in-process)
  RequestExit,  // SIGTERM and SIGINT ask for an exit with code 0, as a quit does
};

struct Builder {
  std::vector<ShellService> services;
  CommandHandler command_handler;
  SetUpHook set_up;
  WindowEventHandler window_event_handler;
  ExternalLinkOpener external_link_opener;
  ExitSignals exit_signals = ExitSignals::Ignore;
};

void register_service(Builder& builder, ShellService service);

// Builds the application; no window exists yet and nothing runs until run_app.
Result<App> build_app(Builder builder, ApplicationContext context, ShellBackend backend);

// Runs the event loop on the calling thread, which becomes the main thread, with `handler` for
// the run events; returns the code of the exit that was let through, or 0 at once when another
// process holds the single instance and has taken this launch. When the set-up hook fails,
// writes "Failed to setup app: …" to standard error and returns 1 without a final exit. On
// return the async runtime and the blocking pool are stopped and their threads joined.
int run_app(const App& app, RunEventHandler handler);

// Asks for an exit from any thread; the run-event handler decides on the main thread.
void request_exit(const App& app, std::optional<int> exit_code);

// The system's reopen request (a click on the application once more), from any thread.
void request_reopen(const App& app);

const ApplicationContext& app_context(const App& app);

// The services in the order they were registered.
const std::vector<ShellService>& registered_services(const App& app);

// The event sink of the core (events.h) filled with this application's windows.
EventSink event_sink(const App& app);

// ---- Main thread -------------------------------------------------------------------------

// Bound for waits on the main thread that their caller does not choose itself.
inline constexpr std::chrono::milliseconds kMainThreadAnswerBound{5000};

bool is_main_thread(const App& app);

// Queues `job` for the main thread without waiting. Fails once the run has ended.
Result<void> run_on_main(const App& app, std::move_only_function<void()> job);

// Queues `job`, a window operation that would otherwise give Murmlet the focus (showing a status
// window over the application in front), with the activation guard raised until the main thread
// has run it. Fails once the run has ended, and then leaves the guard as it was.
Result<void> run_on_main_without_activation(const App& app, std::move_only_function<void()> job);

namespace detail {
// Runs `job` on the main thread (at once when already there) and waits at most `timeout` on
// `clock` for it to finish; `job` writes its own result.
Result<void> run_on_main_waiting(const App& app, std::move_only_function<void()> job, std::chrono::milliseconds timeout,
                                 const Clock& clock);
}  // namespace detail

// Runs `job` on the main thread and gives its result; fails when it did not finish within
// `timeout` on `clock` (it may still run later; its result is then dropped) or the run has ended.
template <class F>
auto run_on_main_and_wait(const App& app, F job, std::chrono::milliseconds timeout = kMainThreadAnswerBound,
                          const Clock& clock = system_clock()) -> Result<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<T>) {
    return detail::run_on_main_waiting(app, std::move(job), timeout, clock);
  } else {
    auto result = std::make_shared<std::optional<T>>();
    MURMLET_TRY_VOID(detail::run_on_main_waiting(
        app, [result, job = std::move(job)]() mutable { result->emplace(job()); }, timeout, clock));
    return std::move(**result);
  }
}

// run_on_main_and_wait for a `job` that itself returns a Result: one Result, failing with
// whichever failed, the wait or the job.
template <class F>
auto run_result_on_main(const App& app, F job) -> std::invoke_result_t<F&> {
  auto answer = run_on_main_and_wait(app, std::move(job));
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

// ---- Managed state -----------------------------------------------------------------------

namespace detail {
bool manage_value(const App& app, std::type_index type, std::shared_ptr<void> value);
std::shared_ptr<void> managed_value(const App& app, std::type_index type);
}  // namespace detail

// Makes `value` findable by its type for the rest of the run. When a value of that type is
// already managed, `value` is dropped and the answer is false.
template <class T>
bool manage(const App& app, std::shared_ptr<T> value) {
  return detail::manage_value(app, typeid(T), std::move(value));
}

// The managed value of type T, or null.
template <class T>
std::shared_ptr<T> managed(const App& app) {
  return std::static_pointer_cast<T>(detail::managed_value(app, typeid(T)));
}

}  // namespace murmlet::shell
