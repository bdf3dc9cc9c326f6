/*
 * Deletes a model's files and answers with a freshly built catalog. One snapshot, taken first,
 * serves both the busy check and the catalog's settings. Each step that fails ends the command, so
 * nothing is deleted unless both refusals are passed.
 */
#include "features/models/removal_commands.h"

#include <string>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/models/library_commands.h"
#include "install/model_removal.h"
#include "resources/model_selection.h"

namespace murmlet {

namespace {

constexpr std::string_view kConfirmRemovalMessage =
    "Confirm removal in Setup before deleting model files. Nothing was deleted.";

}  // namespace

Result<ModelLibrary> remove_model(Runtime& runtime, std::string_view id, bool confirmed, const HardwareProbes& probes) {
  const SnapshotSources sources = snapshot_sources(runtime);
  AppState before = MURMLET_TRY(build_app_snapshot(sources));
  MURMLET_TRY_VOID(refuse_model_change_while_busy(foreground_work(before)));
  // Tested after the busy check, so a busy application answers with that refusal even for an
  // unconfirmed removal.
  if (!confirmed) return fail(std::string(kConfirmRemovalMessage));
  MURMLET_TRY_VOID(remove_model_files(runtime.store, id));
  // Removing files changes no state: the catalog reads the settings the check read.
  ModelLibrary library = build_model_catalog(models_folder(runtime.store), before.settings, probes);
  mark_queued_setup_downloads(library, data_root(runtime.store));
  return library;
}

}  // namespace murmlet
