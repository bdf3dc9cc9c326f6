#include "lib/application_run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "app/runtime.h"
#include "commands/commands.h"
#include "features/setup/update_check.h"
#include "lib/setup.h"
#include "lib/startup_tasks.h"
#include "platform/files.h"
#include "recognition/worker.h"
#include "setup/update_package.h"
#include "shell/async_runtime.h"
#include "shell/external_links.h"
#include "shell/web_assets.h"
#include "windows/main_window.h"

namespace murmlet {
namespace {

constexpr std::string_view kReopenPage = "dictation";

std::shared_ptr<ApplicationRunState> run_state(const shell::App& app) {
  if (auto state = shell::managed<ApplicationRunState>(app)) return state;
  // A shell run without run_desktop_application still needs somewhere to keep the approval.
  shell::manage(app, std::make_shared<ApplicationRunState>());
  return shell::managed<ApplicationRunState>(app);
}

// Approves the exit and asks for it again with the same code; the second request passes the
// run-event handler.
void exit_with_code_task(const shell::App& app, int exit_code) {
  auto state = run_state(app);
  if (state->prepare_exit && state->prepare_exit(app) == ExitClearance::Refused) return;
  state->exit_approved.store(true, std::memory_order_seq_cst);
  shell::request_exit(app, exit_code);
}

void remove_session_marker() {
  // A marker that cannot be removed only makes the next start treat this run as unclean.
  if (auto marker = session_marker_path()) (void)platform::remove_file(*marker);
}

}  // namespace

Result<std::filesystem::path> session_marker_path() {
  std::filesystem::path folder = MURMLET_TRY(runtime_data_folder());
  return folder / "crash" / "session.json";
}

shell::RunEventResponse handle_run_event(const shell::App& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::Reopen: {
      if (auto show = run_state(app)->show_main_window) {
        (void)shell::spawn_blocking(app, [app, show] { (void)show(app, kReopenPage); });
      }
      return shell::RunEventResponse::Proceed;
    }
    case shell::RunEventKind::ExitRequested: {
      // Without a code the last window has closed: the application stays in the status bar.
      if (!event.exit_code) return shell::RunEventResponse::PreventExit;
      if (run_state(app)->exit_approved.load(std::memory_order_acquire)) return shell::RunEventResponse::Proceed;
      shell::post_task(app, [app, code = *event.exit_code] { exit_with_code_task(app, code); });
      return shell::RunEventResponse::PreventExit;
    }
    case shell::RunEventKind::Exit: remove_session_marker(); return shell::RunEventResponse::Proceed;
    case shell::RunEventKind::Ready: return shell::RunEventResponse::Proceed;
  }
  return shell::RunEventResponse::Proceed;
}

ApplicationHooks application_hooks() {
  ApplicationHooks hooks;
  hooks.commands = dispatch_ipc_command;
  hooks.set_up = [](const shell::App& app, Instant start) { return set_up_application(app, start); };
  hooks.second_launch = on_second_launch;
  hooks.show_main_window = show_main_window;
  hooks.prepare_exit = prepare_exit_for_runtime;
  // Closing the main window only hides it: the application lives on in the status bar. Coming
  // back to the main window looks for updates when the last look is an hour old.
  hooks.window_events = [](const shell::Window& window, shell::WindowEventKind kind) {
    if (window.label != kMainWindowLabel) return shell::WindowEventResponse::Proceed;
    if (kind == shell::WindowEventKind::Focused) {
      if (auto runtime = shell::managed<Runtime>(window.app)) check_for_updates_on_focus(window.app, runtime);
      return shell::WindowEventResponse::Proceed;
    }
    if (kind != shell::WindowEventKind::CloseRequested) return shell::WindowEventResponse::Proceed;
    if (auto runtime = shell::managed<Runtime>(window.app)) {
      (void)shell::spawn_blocking(window.app, [app = window.app, runtime] { hide_main_window_task(app, runtime); });
    }
    return shell::WindowEventResponse::PreventClose;
  };
  // A link on a page that leads off the application opens in the browser, if the opener accepts
  // the address; a failure has no one to be reported to.
  hooks.external_link_opener = [](const std::string& address) { (void)open_https_url(address, "web page"); };
  return hooks;
}

namespace {

shell::Builder make_builder(const ApplicationHooks& hooks, const std::shared_ptr<ApplicationSetUp>& set_up,
                            const ApplicationContext& context, const DesktopRunOptions& options) {
  shell::Builder builder;
  shell::SingleInstanceService single_instance{hooks.second_launch, {}, options.arguments};
  // The instance belongs to the data folder; when it cannot be named, the set-up reports why.
  if (auto folder = runtime_data_folder()) single_instance.folder = *folder;
  shell::register_service(builder, std::move(single_instance));
  shell::register_service(builder, shell::NativeDialogsService{});
  auto updater = context.service_settings.find("updater");
  shell::register_service(
      builder, shell::UpdaterService{updater != context.service_settings.end() ? updater->second : json::Value()});
  shell::register_service(builder, shell::ProcessService{});
  shell::register_service(builder, shell::GlobalShortcutService{});
  builder.command_handler = hooks.commands;
  builder.set_up = [set_up, start = options.start_instant](const shell::App& app) mutable -> Result<void> {
    return *set_up ? (*set_up)(app, start) : ok();
  };
  builder.window_event_handler = hooks.window_events;
  builder.external_link_opener = hooks.external_link_opener;
  builder.exit_signals = options.exit_signals;
  return builder;
}

bool names_display(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

}  // namespace

shell::ShellBackend desktop_backend_for_environment() {
  return names_display("DISPLAY") || names_display("WAYLAND_DISPLAY") ? shell::ShellBackend::Gtk
                                                                      : shell::ShellBackend::Headless;
}

int run_desktop_application(ApplicationContext context, ApplicationHooks hooks, DesktopRunOptions options) {
  auto set_up = std::make_shared<ApplicationSetUp>(std::move(hooks.set_up));
  auto app = shell::build_app(make_builder(hooks, set_up, context, options), context, options.backend);
  if (!app && options.backend == shell::ShellBackend::Gtk) {
    // A display that is named but cannot be opened leaves the application usable from the
    // command line, as on a machine without one.
    std::fprintf(stderr, "Murmlet runs without windows: %s\n", app.error().message.c_str());
    app = shell::build_app(make_builder(hooks, set_up, context, options), context, shell::ShellBackend::Headless);
  }
  if (!app) {
    std::fprintf(stderr, "Murmlet could not start: %s\n", app.error().message.c_str());
    return kExitFailure;
  }
  auto state = std::make_shared<ApplicationRunState>();
  state->prepare_exit = std::move(hooks.prepare_exit);
  state->show_main_window = std::move(hooks.show_main_window);
  shell::manage(*app, std::move(state));
  return shell::run_app(*app, handle_run_event);
}

void run_application(const ProcessArguments& arguments) {
  for (auto mode : {recognition_worker_mode, punctuation_worker_mode, diarization_worker_mode, granite_worker_mode}) {
    if (auto status = mode(arguments)) exit_process(*status);
  }
  const Instant start_instant = std::chrono::steady_clock::now();
  if (auto status = register_startup_mode(arguments)) exit_process(*status);
  prepare_recognition_environment();

  ApplicationContext context =
      build_context_on_startup_thread([] { return build_generated_context(embedded_web_assets()); });
  // With a display the application shows its windows and status-bar item; without one it runs
  // headless, and the control socket serves every command either way.
  const int status = run_desktop_application(std::move(context), application_hooks(),
                                             DesktopRunOptions{
                                                 .backend = desktop_backend_for_environment(),
                                                 .arguments = arguments,
                                                 .exit_signals = shell::ExitSignals::RequestExit,
                                                 .start_instant = start_instant,
                                             });
  // The run is over: the marker is gone, the shell has closed its sockets and reaped its
  // children. An installed update now takes this process's place, with the same arguments.
  restart_into_update_if_requested(arguments);
  exit_process(status);
}

}  // namespace murmlet
