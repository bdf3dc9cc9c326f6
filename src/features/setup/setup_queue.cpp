#include "features/setup/setup_queue.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/models/consent_commands.h"
#include "features/models/model_commands.h"
#include "install/install_start.h"
#include "install/install_state.h"
#include "setup/setup_gates.h"
#include "setup/setup_planning.h"
#include "setup/setup_progress.h"
#include "shell/async_runtime.h"
#include "shell/blocking_pause.h"

namespace murmlet {

namespace {

// True while a queue worker exists. Set by the exchange in the start, cleared by the worker.
std::atomic<bool> setup_queue_worker_running = false;

void clear_worker_flag() { setup_queue_worker_running.store(false, std::memory_order_release); }

bool queued_in(const SetupProgress& progress, std::string_view id) {
  return std::ranges::find(progress.downloads, id) != progress.downloads.end();
}

// Row words that mean the model's files are in place.
bool shows_present(std::string_view state) {
  return state == "installed" || state == "ready" || state == "loading" || state == "unloaded" || state == "busy";
}

// How the worker ended: quietly or with the text to show. The quiet stops on an empty queue have
// already cleared the flag under the setup state lock.
struct WorkerStop {
  std::optional<std::string> error;
  bool flag_cleared = false;
};

WorkerStop stop_with(std::string text) { return WorkerStop{std::move(text)}; }

WorkerStop run_setup_download_queue(const shell::App& app, Runtime& runtime, const Clock& clock) {
  const SnapshotSources sources = snapshot_sources(runtime);
  const std::filesystem::path root = data_root(runtime.store);
  const std::filesystem::path models = models_folder(runtime.store);
  // Ids this run has asked the installer for; a second look at one of them means its attempt
  // ended without the model becoming present.
  std::set<std::string, std::less<>> attempted;

  for (;;) {
    auto snapshot = build_app_snapshot(sources);
    if (!snapshot) return stop_with(snapshot.error().message);
    if (!terms_accepted(snapshot->settings)) return {};

    std::string id;
    {
      auto guard = lock_setup_state();
      if (!guard) return stop_with(guard.error().message);
      auto progress = read_setup_progress(root);
      if (!progress) return stop_with(progress.error().message);
      if (!*progress || (*progress)->downloads.empty()) {
        // Cleared before the lock goes, so an id queued after this read starts a new worker.
        clear_worker_flag();
        return WorkerStop{std::nullopt, true};
      }
      id = (*progress)->downloads.front();
    }

    auto fresh = build_app_snapshot(sources);
    if (!fresh) return stop_with(fresh.error().message);
    ModelLibrary library = build_model_catalog(models, fresh->settings);
    auto row = std::ranges::find(library.models, id, &CatalogModel::id);
    if (row == library.models.end()) {
      // Left in place, an id the catalog no longer knows would hold back every later download at
      // every start, and nothing but a new profile would take it out.
      set_app_message_and_publish(sources, shell::event_sink(app), std::string(kQueuedSetupModelUnavailableMessage));
      if (auto removed = remove_setup_download(root, id); !removed) return stop_with(removed.error().message);
      continue;
    }

    const std::string_view state = install_state_word(row->state);
    if (shows_present(state)) {
      if (auto removed = remove_setup_download(data_root(runtime.store), id); !removed)
        return stop_with(removed.error().message);
      continue;
    }
    if (state == "checking" || is_model_install_in_progress()) {
      if (!shell::pause_blocking_job(app, clock, kSetupQueuePollInterval)) return {};
      continue;
    }
    if (attempted.contains(id) || !row->installable) {
      if (auto removed = remove_setup_download(data_root(runtime.store), id); !removed)
        return stop_with(removed.error().message);
      continue;
    }

    std::optional<std::string> start_failure;
    {
      auto guard = lock_setup_state();
      if (!guard) return stop_with(guard.error().message);
      auto progress = read_setup_progress(root);
      if (!progress) return stop_with(progress.error().message);
      // Dropped from the queue meanwhile (a cancel) or the file is gone: look again.
      if (!*progress || !queued_in(**progress, id)) continue;
      attempted.insert(id);
      const std::string ids[] = {id};
      Result<void> started = ensure_download_licences_acknowledged(runtime, ids);
      if (started) started = start_model_install_worker(models, id);
      if (!started) start_failure = std::move(started.error().message);
    }
    if (start_failure) {
      set_app_message_and_publish(sources, shell::event_sink(app), std::move(*start_failure));
      if (auto removed = remove_setup_download(data_root(runtime.store), id); !removed)
        return stop_with(removed.error().message);
    }
    if (!shell::pause_blocking_job(app, clock, kSetupQueuePollInterval)) return {};
  }
}

// The claim on the worker flag that a start hands to its job. A job that the pool drops unrun
// (the run is ending) gives the flag back, so a later start is not refused for ever.
struct WorkerClaim {
  bool held = true;
  WorkerClaim() = default;
  WorkerClaim(WorkerClaim&& other) noexcept : held(std::exchange(other.held, false)) {}
  WorkerClaim& operator=(WorkerClaim&&) = delete;
  ~WorkerClaim() {
    if (held) clear_worker_flag();
  }
};

}  // namespace

void start_queued_setup_download(const shell::App& app, std::shared_ptr<Runtime> runtime) {
  start_queued_setup_download_paced(app, std::move(runtime), system_clock());
}

void start_queued_setup_download_paced(const shell::App& app, std::shared_ptr<Runtime> runtime, Clock clock) {
  if (!runtime) return;
  auto snapshot = build_app_snapshot(snapshot_sources(*runtime));
  if (!snapshot || !terms_accepted(snapshot->settings)) return;
  if (setup_queue_worker_running.exchange(true)) return;

  auto job = [app, runtime = std::move(runtime), clock = std::move(clock), claim = WorkerClaim{}]() mutable {
    // From here on the worker itself clears the flag, on every way out.
    claim.held = false;
    WorkerStop stop = run_setup_download_queue(app, *runtime, clock);
    if (!stop.flag_cleared) clear_worker_flag();
    if (stop.error)
      set_app_message_and_publish(snapshot_sources(*runtime), shell::event_sink(app), std::move(*stop.error));
  };
  (void)shell::spawn_blocking(app, std::move(job));
}

bool is_setup_queue_worker_running() { return setup_queue_worker_running.load(std::memory_order_acquire); }

Result<ModelLibrary> queue_onboarding_download(const shell::App& app, const std::shared_ptr<Runtime>& runtime,
                                               std::string_view id) {
  const SnapshotSources sources = snapshot_sources(*runtime);
  AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
  const std::vector<std::string> needed = setup_download_items(snapshot.settings);
  const bool optional = std::ranges::find(kSetupOptionalDownloads, id) != kSetupOptionalDownloads.end();
  if (!optional && std::ranges::find(needed, id) == needed.end()) {
    return fail(std::string(kNotQueueableFromSetupMessage));
  }

  MURMLET_TRY_VOID(require_terms_accepted(snapshot.settings));
  const std::string ids[] = {std::string(id)};
  MURMLET_TRY_VOID(ensure_download_licences_acknowledged(*runtime, ids));

  bool queued = false;
  {
    auto guard = MURMLET_TRY(lock_setup_state());
    queued = MURMLET_TRY(add_setup_download(data_root(runtime->store), id));
  }
  // Woken only after the lock is released: a worker ending on an empty queue clears its flag
  // under that lock, so it has either seen this id or lets this call start a new worker.
  if (queued) start_queued_setup_download(app, runtime);
  return install_model_for_setup(*runtime, id, queued);
}

}  // namespace murmlet
