#include "lib/setup.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "agent_integration/agent_integration.h"
#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "app/title_watch.h"
#include "cleanup/dictation_steps.h"
#include "commands/cli_dispatch.h"
#include "commands/cli_server.h"
#include "dictation/frontmost_app.h"
#include "dictation/global_shortcut.h"
#include "features/cleanup/cleanup_prewarm.h"
#include "features/dictation/copy_commands.h"
#include "features/dictation/dictation_hotkey.h"
#include "features/dictation/dictation_publisher.h"
#include "features/meetings/meeting_titles.h"
#include "features/recording/recording_monitor.h"
#include "features/setup/setup_check.h"
#include "features/setup/setup_queue.h"
#include "features/setup/update_watcher.h"
#include "layout/smart_layout.h"
#include "lib/quit.h"
#include "models/model_verification.h"
#include "platform/files.h"
#include "platform/process.h"
#include "proofreader/proofreader.h"
#include "punctuation/punctuation_host.h"
#include "recording/meeting_recovery.h"
#include "resources/resource_state.h"
#include "setup/crash_monitor.h"
#include "setup/panic_evidence.h"
#include "setup/setup_gates.h"
#include "shell/async_runtime.h"
#include "shell/tray.h"
#include "store/data_folder.h"
#include "store/recognition_diagnostics.h"
#include "windows/main_window.h"
#include "windows/overlay_window.h"
#include "windows/tray_menu.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

void record_event(std::string_view event, std::string_view model = {}, std::uint64_t ms = 0, std::uint64_t value = 0) {
  record_recognition_event(event, model, platform::current_process_id(), 0, ms, value);
}

// The data folder of this run as far as it can be known, without failing.
std::optional<fs::path> known_data_folder() {
  if (auto configured = read_prefixed_env_var("DATA_DIR")) return fs::path(*configured);
  if (auto resolved = resolve_default_data_folder()) return resolved->folder;
  return std::nullopt;
}

void install_diagnostics_folder() {
  auto folder = known_data_folder();
  if (!folder) return;
  fs::path diagnostics = *folder / "diagnostics";
  if (platform::create_folders(diagnostics, 0700)) install_recognition_diagnostics(diagnostics);
}

void report_data_folder_move() {
  if (read_prefixed_env_var("DATA_DIR")) return;
  auto resolved = resolve_default_data_folder();
  if (!resolved) return;
  switch (resolved->move.kind) {
    case DataFolderMoveKind::Moved: record_event("data-folder-moved"); break;
    case DataFolderMoveKind::Failed:
      record_event("data-folder-move-failed", {}, 0, static_cast<std::uint64_t>(resolved->move.os_error.value_or(0)));
      break;
    case DataFolderMoveKind::NotNeeded: break;
  }
}

// Owns the control-socket server for the run: its thread is joined when the shell lets go of
// the managed state.
struct ControlSocket {
  std::shared_ptr<CliServer> server;
  ControlSocket() = default;
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;
  ~ControlSocket() {
    if (server) stop_cli_server(*server);
  }
};

CliApp cli_app(const shell::App& app) {
  return CliApp{
      .managed_runtime = [app] { return shell::managed<Runtime>(app); },
      .events = shell::event_sink(app),
      .start_quit_task = [app](std::shared_ptr<Runtime> runtime) { start_quit_sequence(app, std::move(runtime)); },
      .shell_app = app,
  };
}

void serve_control_socket(const shell::App& app) {
  CliServerHooks hooks;
  hooks.handlers.dispatch = [app](const std::string& command, const json::Value& args) {
    return dispatch_cli_request_for_reply(cli_app(app), command, args);
  };
  hooks.handlers.is_allowed = is_cli_command;
  hooks.handlers.start_detached = [app](std::string command, json::Value args) {
    return start_detached_cli_request(
        cli_app(app), std::move(command), std::move(args),
        [app](std::move_only_function<void()> task) { return shell::spawn_blocking(app, std::move(task)); });
  };
  hooks.run_blocking = [app](std::move_only_function<void()> job) { (void)shell::spawn_blocking(app, std::move(job)); };
  hooks.on_stopped = [](std::string_view reason) { record_event("cli-server-stopped", reason); };

  auto owner = std::make_shared<ControlSocket>();
  // A socket that cannot be served leaves the application running without it until the next
  // start, as on_stopped records.
  if (auto server = start_cli_server(cli_socket_path(), std::move(hooks))) owner->server = *server;
  shell::manage(app, std::move(owner));
}

std::vector<std::string> own_process_arguments() {
  std::vector<std::string> arguments;
  auto file = platform::open_path("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (!file) return arguments;
  auto bytes = platform::read_up_to(*file, 1 << 20);
  if (!bytes) return arguments;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

}  // namespace

RuntimeStartHooks runtime_start_hooks() {
  return RuntimeStartHooks{.start_dictation_events = start_dictation_publisher};
}

SetUpOptions default_set_up_options() {
  SetUpOptions options;
  options.startup.process_arguments = own_process_arguments();
  options.startup.show_main_window = show_main_window;
  options.startup.start_queued_setup_download = start_queued_setup_download;
  return options;
}

Result<void> set_up_application(const shell::App& app, Instant start) {
  return set_up_application(app, start, default_set_up_options());
}

Result<void> set_up_application(const shell::App& app, Instant start, SetUpOptions options) {
  install_diagnostics_folder();
  install_punctuation_release();
  proofreader::install_proofreading_step();
  report_data_folder_move();
  fs::path data_folder = MURMLET_TRY(runtime_data_folder());

  std::shared_ptr<CrashReports> crash_reports = MURMLET_TRY(start_crash_monitor(data_folder));
  install_panic_evidence_hook(crash_reports->crash_folder / "last-panic.json");
  shell::manage(app, crash_reports);

  record_event("desktop-start");
  RuntimeStartHooks start_hooks = runtime_start_hooks();
  start_hooks.clock = options.clock;
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(start_runtime(start_hooks));
  const SnapshotSources sources = snapshot_sources(*runtime);
  const shell::EventSink sink = shell::event_sink(app);
  if (auto snapshot = build_app_snapshot(sources)) apply_resource_settings(snapshot->settings);

  if (auto failure = recover_interrupted_meetings(runtime->meetings)) {
    set_app_message_and_publish(sources, sink, std::move(*failure));
  }

  attach_runtime(app, runtime);
  serve_control_socket(app);
  // The copy of the tool beside the application goes on PATH and into the coding agents'
  // settings. The pass runs on a thread of its own that the shell's managed value stops and
  // joins at exit; a run without its own path has no tool to point at.
  if (auto executable = platform::current_executable_path()) {
    shell::manage(app,
                  std::shared_ptr<AgentIntegrationThread>(start_agent_integration_thread(*executable, data_folder)));
  }
  // The set-up runs on the main thread, where the watch of activations is to be registered.
  start_frontmost_app_observer();

  // The title watch and the worker that generates titles start once per process; the watch
  // wakes the worker once as it registers.
  std::weak_ptr<Runtime> weak = runtime;
  if (std::optional<shell::ListenerId> listener = register_title_watch(sink, runtime->title_worker)) {
    shell::spawn_task(app,
                      run_meeting_title_worker(app, runtime->title_worker, weak, *listener, std::move(options.titles)));
  }
  shell::spawn_task(app, watch_for_updates(app, weak, options.clock));
  model_verification_listener_slot().replace([app, weak] { refresh_model_list(weak, shell::event_sink(app)); });
  {
    // Smart layout runs as the last step of every dictation's cleanup.
    cleanup::DictationStepTable steps = cleanup::dictation_step_table().get();
    steps.layout = layout::run_dictation_layout;
    cleanup::dictation_step_table().replace(std::move(steps));
  }
  // Users who keep their models loaded until quit get the cleanup server started now, ahead of
  // their first dictation.
  (void)shell::spawn_blocking(app, [runtime] {
    bool accepted = false;
    if (auto state = lock_app_state(runtime->app_state)) accepted = terms_accepted((*state)->settings);
    if (accepted && is_setup_complete(*runtime)) prewarm_cleanup_worker(runtime);
  });

  AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
  // Without a display there is no keyboard to take the shortcut from: the headless run goes on
  // without it, and the state says so.
  install_dictation_hotkey_listener(app, runtime);
  if (global_shortcuts_available()) {
    if (auto registered = register_global_shortcut(snapshot.settings.hotkey); !registered) {
      set_app_message_and_publish(sources, sink, registered.error().message);
    } else if (auto state = lock_app_state(runtime->app_state)) {
      (*state)->capabilities.global_shortcut = true;
    }
  }

  TrayActions tray_actions;
  tray_actions.start_quit = [](const shell::App& app, std::shared_ptr<Runtime> runtime) {
    record_event("tray-quit-requested");
    start_quit_sequence(app, std::move(runtime));
  };
  tray_actions.start_copy_original = [](const shell::App& app, std::shared_ptr<Runtime> runtime) {
    shell::spawn_task(app, copy_original_dictation_task(app, std::move(runtime)));
  };
  tray_actions.dictation_generation = [](Runtime& runtime) {
    return runtime.dictation.session_counter.load(std::memory_order_acquire);
  };
  tray_actions.claim_dictation_session_id = [](Runtime& runtime) -> Result<std::uint64_t> {
    return MURMLET_TRY(claim_dictation_session_id(runtime)).session_id;
  };
  tray_actions.begin_dictation = [](const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                                    std::optional<pid_t> target, std::uint64_t generation) -> Result<void> {
    MURMLET_TRY_VOID(
        begin_dictation(runtime, app, target.has_value(), target.value_or(0), generation, DictationPurpose::Dictation));
    return ok();
  };
  tray_actions.end_dictation = [](Runtime& runtime, const shell::App& app, std::uint64_t session_id) -> Result<void> {
    MURMLET_TRY_VOID(end_dictation(runtime, app, SessionClaim{std::nullopt, session_id}));
    return ok();
  };
  MURMLET_TRY_VOID(build_tray_icon(app, runtime, std::move(tray_actions)));
  // From now on the menu opens only from the right-button handler, never on a left click.
  (void)shell::spawn_blocking(app, [app] {
    if (shell::tray_item(app, kTrayIconId)) (void)shell::set_tray_menu(app, kTrayIconId, std::nullopt);
  });
  MURMLET_TRY_VOID(sync_dictation_windows(runtime, app));

  publish_app_state(sources, sink);
  shell::spawn_task(app, run_startup_task(app, runtime, std::move(options.startup)));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  record_event("desktop-windows-created", {}, static_cast<std::uint64_t>(elapsed.count()));
  shell::spawn_task(app, run_recording_monitor(app, weak, options.clock));
  return ok();
}

}  // namespace murmlet
