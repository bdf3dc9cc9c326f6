/*
 * Adds the setup's download queue to the catalog rows, on the answered copy only.
 */
#include "features/models/library_commands.h"

#include <algorithm>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "setup/setup_progress.h"

namespace murmlet {

namespace fs = std::filesystem;

void mark_queued_setup_downloads(ModelLibrary& library, const fs::path& data_root) {
  auto held = lock_setup_state();
  if (!held) return;
  auto progress = read_setup_progress(data_root);
  if (!progress || !*progress) return;
  const std::vector<std::string>& queued = (*progress)->downloads;
  for (CatalogModel& row : library.models) {
    // A row in any other state, such as one already downloading, keeps it even when its id is
    // still queued.
    if (row.state == InstallState::NotInstalled && std::ranges::find(queued, row.id) != queued.end()) {
      row.state = InstallState::Queued;
    }
  }
}

// Only a failed snapshot fails the call; marking has no result, so an unreadable queue still gives
// the full library.
Result<ModelLibrary> get_model_library(Runtime& runtime) {
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
  ModelLibrary library = build_model_catalog(models_folder(runtime.store), snapshot.settings);
  mark_queued_setup_downloads(library, data_root(runtime.store));
  return library;
}

}  // namespace murmlet
