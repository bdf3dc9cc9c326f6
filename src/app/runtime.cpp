/*
 * Builds the record the application runs on and connects it to the shell. start_runtime prepares
 * the data folder, imports legacy data, loads the settings and starts the dictation engine, in
 * that order, and only then creates the Runtime. A failed import or history scan only supplies the
 * first message, while a failure in the folder, settings or engine steps ends the start.
 * Afterwards attach_runtime hands the record to the shell, and refresh_model_list updates its
 * model options and publishes them.
 */
#include "app/runtime.h"

#include <fmt/format.h>

#include "app/app_snapshot.h"
#include "app/legacy_import.h"
#include "audio/system_audio.h"
#include "base/text_utf8.h"
#include "dictation/dictation_history.h"
#include "install/model_library.h"
#include "meetings/meeting_ai.h"
#include "models/model_manager.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/login_item.h"
#include "store/data_folder.h"
#include "store/settings.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// The data folder holds private transcripts and recordings: only its owner may enter it.
constexpr mode_t kPrivateFolderMode = 0700;

// start_runtime creates these under the data folder, and failing to create one fails the start.
constexpr std::array<std::string_view, 5> kDataSubfolders = {"meetings", "dictations", "models", "logs", "migrations"};

// ".murmlet-" or ".lanternwick-" + 32 hexadecimal digits of either case + ".tmp".
bool is_abandoned_temporary_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  if (name.starts_with(".murmlet-")) {
    name.remove_prefix(9);
  } else if (name.starts_with(".lanternwick-")) {
    name.remove_prefix(13);
  } else {
    return false;
  }
  // After the prefix exactly 36 characters must remain, the 32 digits and the 4 of ".tmp", so a
  // file named ".murmlet-notes.tmp" is left alone.
  if (name.size() != 36 || !name.ends_with(".tmp")) return false;
  for (char c : name.substr(0, 32)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Runtime::Runtime(DataStore data_store, AppState start_state)
    : store(data_store),
      meetings{.store = data_store},
      app_state(lock_ranks::kAppState, std::move(start_state)),
      title_worker(std::make_shared<TitleWorkerRecord>()) {
  // Assigned in the body because meetings is declared, and so initialised, before title_worker: in
  // the initialiser list the pointer would not be set yet.
  meetings.titles = title_worker;
}

bool attach_runtime(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  // A broken lock only keeps the application from the runtime's threads; the runtime is still
  // managed, so the commands reach it.
  if (auto application = lock(runtime->application)) **application = shell::weaken(app);
  return shell::manage(app, runtime);
}

std::optional<shell::App> attached_application(Runtime& runtime) {
  auto application = lock(runtime.application);
  // A broken lock gives the same answer as an application that is gone, so callers have one empty
  // case to handle.
  if (!application) return std::nullopt;
  return shell::upgrade(**application);
}

Result<fs::path> runtime_data_folder() {
  // The configured path is returned as given; start_runtime creates the folder and makes the path
  // canonical.
  if (auto configured = read_prefixed_env_var("DATA_DIR")) return fs::path(*configured);
  auto resolved = MURMLET_TRY(resolve_default_data_folder());
  return resolved.folder;
}

void refresh_model_list(std::weak_ptr<Runtime> runtime, const shell::EventSink& sink) {
  std::shared_ptr<Runtime> alive = runtime.lock();
  if (!alive) return;
  // The models folder of the data folder, where the installs put models and the library looks:
  // the option list must show the same installs as the library.
  std::vector<Model> options = list_speech_model_options(models_folder(alive->store));
  // The slow listing is done before the lock is taken. The lock ends with this statement, so it is
  // free again when the publish below is handed the same mutex.
  if (auto state = lock(alive->app_state)) (*state)->models = std::move(options);
  publish_app_state(snapshot_sources(*alive), sink);
}

Result<void> sweep_abandoned_temporary_files(const DataStore& store, const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail("Cannot inspect abandoned writes: " + error.message());
  // Paths are gathered first and removed after the walk, because it is unspecified whether a
  // directory iterator still shows entries deleted while it runs.
  std::vector<fs::path> abandoned;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail("Cannot inspect abandoned writes: " + error.message());
    if (is_abandoned_temporary_name(it->path().filename().native())) abandoned.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends before its own
  // check sees the error. Without this check a half-read folder would pass as swept.
  if (error) return fail("Cannot inspect abandoned writes: " + error.message());
  for (const fs::path& path : abandoned) MURMLET_TRY_VOID(remove_owned_data_file(store, path));
  return ok();
}

Result<std::shared_ptr<Runtime>> start_runtime(const RuntimeStartHooks& hooks) {
  fs::path folder = MURMLET_TRY(runtime_data_folder());
  // Checked before anything is created, and without regard to ASCII case, so "lanternwickdata" is
  // refused too.
  if (equals_ignoring_ascii_case(folder.filename().native(), "LanternwickData")) {
    return fail("Murmlet must use a separate data directory from the legacy C# app.");
  }
  if (auto created = platform::create_folders(folder, kPrivateFolderMode); !created) {
    return fail("Cannot create the app data directory: " + platform::error_text(created.error()));
  }
  auto canonical = platform::canonical_path(folder);
  if (!canonical) return fail("Cannot open the app data directory: " + platform::error_text(canonical.error()));
  DataStore store = make_data_store(*canonical);

  for (std::string_view name : kDataSubfolders) {
    fs::path subfolder = *canonical / name;
    if (auto created = platform::create_folders(subfolder, kPrivateFolderMode); !created) {
      return fail(fmt::format("Cannot create {} directory: {}", name, platform::error_text(created.error())));
    }
    MURMLET_TRY_VOID(confine_data_path(store, subfolder));
  }
  MURMLET_TRY_VOID(remove_dictation_traces(store));
  MURMLET_TRY_VOID(sweep_abandoned_temporary_files(store, *canonical));
  // The sweep does not descend into subfolders, so the dictations folder needs its own call.
  MURMLET_TRY_VOID(sweep_abandoned_temporary_files(store, *canonical / "dictations"));

  // Data of the legacy desktop application comes over once; a failure only becomes the first
  // message the user sees.
  std::optional<std::string> import_error;
  for (auto [variable, name] : {std::pair{"LOCALAPPDATA", "LanternwickData"}, std::pair{"APPDATA", "Lanternwick"}}) {
    const char* base = std::getenv(variable);
    if (base == nullptr) continue;
    fs::path candidate = fs::path(base) / name;
    std::error_code ignored;
    if (!fs::is_directory(candidate, ignored)) continue;
    // The first failure ends the loop and leaves the second folder untried; after a success the
    // loop goes on, so both folders can be imported.
    if (auto imported = import_legacy_data(store, candidate); !imported) {
      import_error = imported.error().message;
      break;
    }
  }

  SettingsAtStart loaded = MURMLET_TRY(load_settings_at_start(store));
  Settings settings = std::move(loaded.settings);
  set_cleanup_cpu_override(settings.text_acceleration == TextAcceleration::Cpu);

  // The login item is the truth about launching at login; when it cannot be read, the stored
  // setting stays.
  if (auto executable = platform::current_executable_path()) {
    if (auto registered = reconcile_login_item(*executable)) settings.launch_at_login = *registered;
  }

  fs::path rewrite_model_folder = list_rewrite_model_dirs(store);

  auto history = scan_dictation_history(store, 100);
  std::optional<std::string> message = std::move(loaded.message);
  // Only one message can be shown: an import failure replaces the message from loading the
  // settings, and a history failure is used only when there is neither. The scan result serves no
  // other purpose here.
  if (import_error) {
    message = std::move(import_error);
  } else if (!message && !history) {
    message = history.error().message;
  }
  AppState start_state = initial_app_state(std::move(settings), std::move(message), system_audio_permission_status());

  auto engine_start = MURMLET_TRY(start_dictation_engine(store, rewrite_model_folder));
  auto runtime = std::make_shared<Runtime>(store, std::move(start_state));
  // A new mutex is never poisoned.
  if (auto updater = lock_update_state(runtime->updater)) {
    (*updater)->clock = hooks.clock;
    (*updater)->runtime_start = now(hooks.clock);
  }
  runtime->rewrite_model_folder = std::move(rewrite_model_folder);
  runtime->dictation.engine = engine_start.engine;
  if (hooks.start_dictation_events) {
    // Runs last, when the record already holds its engine and model folder. The hook receives the
    // runtime as a weak pointer, so that argument does not keep it alive, and a failure here drops
    // the record.
    MURMLET_TRY_VOID(hooks.start_dictation_events(*runtime->dictation.engine, std::move(engine_start.events), runtime));
  }
  return runtime;
}

}  // namespace murmlet
