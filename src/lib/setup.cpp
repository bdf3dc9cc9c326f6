#include "lib/setup.h"

#include <unistd.h>

#include "app_snapshot.h"
#include "cli_dispatch.h"
#include "cli_server.h"
#include "data_folder.h"
#include "platform/files.h"
#include "recognition_diagnostics.h"
#include "runtime.h"
#include "shell/async_runtime.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

void record_event(std::string_view event, std::string_view model = {}, std::uint64_t ms = 0, std::uint64_t value = 0) {
  record_recognition_event(event, model, own_pid(), 0, ms, value);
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
      // Quitting over the socket takes the same road as any exit with a code: the exit task
      // approves it once the application may stop.
      .start_quit_task = [app](std::shared_ptr<Runtime>) { shell::request_exit(app, 0); },
  };
}

void serve_control_socket(const shell::App& app) {
  CliServerHooks hooks;
  hooks.handlers.dispatch = [app](const std::string& command, const json::Value& args) {
    return dispatch_cli_request(cli_app(app), command, args);
  };
  hooks.handlers.is_allowed = is_cli_command;
  hooks.handlers.start_detached = [app](std::string command, json::Value args) {
    (void)shell::spawn_blocking(app, [app, command = std::move(command), args = std::move(args)] {
      auto outcome = dispatch_cli_request(cli_app(app), command, args);
      // A detached request has no one to answer; its outcome goes to the log so a failure
      // leaves a trace.
      std::fprintf(stderr, "Murmlet: detached %s %s\n", command.c_str(),
                   outcome ? "finished" : ("failed: " + outcome.error().message).c_str());
    });
  };
  hooks.run_blocking = [app](std::move_only_function<void()> job) { (void)shell::spawn_blocking(app, std::move(job)); };
  hooks.on_stopped = [](std::string_view reason) { record_event("cli-server-stopped", reason); };

  auto owner = std::make_shared<ControlSocket>();
  // A socket that cannot be served leaves the application running without it until the next
  // start, as on_stopped records.
  if (auto server = start_cli_server(cli_socket_path(), std::move(hooks))) owner->server = *server;
  shell::manage(app, std::move(owner));
}

}  // namespace

Result<void> set_up_application(const shell::App& app, Instant start) {
  install_diagnostics_folder();
  report_data_folder_move();
  if (!read_prefixed_env_var("DATA_DIR")) MURMLET_TRY(resolve_default_data_folder());

  record_event("desktop-start");
  std::shared_ptr<Runtime> runtime = MURMLET_TRY(start_runtime());
  shell::manage(app, runtime);
  serve_control_socket(app);

  publish_app_state(SnapshotSources{runtime->app_state, runtime->updater, runtime->store}, shell::event_sink(app));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  record_event("desktop-windows-created", {}, static_cast<std::uint64_t>(elapsed.count()));
  return ok();
}

}  // namespace murmlet
