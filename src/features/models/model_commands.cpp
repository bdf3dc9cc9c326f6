#include "features/models/model_commands.h"

#include <string>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/models/consent_commands.h"
#include "install/install_start.h"
#include "install/install_state.h"
#include "resources/model_selection.h"
#include "setup/setup_progress.h"

namespace murmlet {

namespace {

Result<AppState> fresh_snapshot(Runtime& runtime) { return build_app_snapshot(snapshot_sources(runtime)); }

Result<ModelLibrary> library_of(Runtime& runtime) {
  AppState snapshot = MURMLET_TRY(fresh_snapshot(runtime));
  ModelLibrary library = build_model_catalog(models_folder(runtime.store), snapshot.settings);
  mark_queued_setup_downloads(library, data_root(runtime.store));
  return library;
}

Result<void> refuse_while_busy(Runtime& runtime) {
  AppState snapshot = MURMLET_TRY(fresh_snapshot(runtime));
  return refuse_model_change_while_busy(foreground_work(snapshot));
}

}  // namespace

Result<ModelLibrary> start_model_install(Runtime& runtime, std::string_view id) {
  MURMLET_TRY_VOID(refuse_while_busy(runtime));
  MURMLET_TRY(fresh_snapshot(runtime));
  const std::string ids[] = {std::string(id)};
  MURMLET_TRY_VOID(ensure_download_licences_acknowledged(runtime, ids));
  MURMLET_TRY_VOID(start_model_install_worker(models_folder(runtime.store), id));
  return library_of(runtime);
}

Result<ModelLibrary> cancel_model_install(Runtime& runtime, std::string_view id) {
  // The download is stopped before the queue is touched: a queue file that cannot be updated
  // must not leave a large download running.
  if (auto table = lock_install_state()) {
    if (auto flag = install_cancel_flag(*table, id)) flag->store(true, std::memory_order_seq_cst);
  }
  MURMLET_TRY_VOID(remove_setup_download(data_root(runtime.store), id));
  // The library answered may still show the download: its thread sees the flag at its next read,
  // and the pages keep reading the library while a model is in progress, so nothing waits here.
  return library_of(runtime);
}

Result<ModelLibrary> install_model_for_setup(Runtime& runtime, std::string_view id, bool queued) {
  if (!queued) {
    MURMLET_TRY_VOID(refuse_while_busy(runtime));
    MURMLET_TRY_VOID(start_model_install_worker(models_folder(runtime.store), id));
  }
  return library_of(runtime);
}

}  // namespace murmlet
