/*
 * Queues the second punctuation package for a user on rules-only cleanup and marks the offer as
 * handled. Settings and setup progress are read under the settings locks and the setup-state lock,
 * checked by one predicate, then written in a fixed order: progress file, settings file,
 * application state. The result is published after those locks are released.
 */
#include "features/setup/punctuation_recommendation.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "install/model_library.h"
#include "models/punctuation_package.h"
#include "platform/files.h"
#include "setup/setup_progress.h"
#include "store/model_ids.h"
#include "store/settings.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Any status that can be read counts as present, with links followed; the folder's contents are
// not examined.
bool folder_status_known(const fs::path& path) {
  return platform::file_status(path, platform::FollowLinks::Yes).has_value();
}

// Neither punctuation package has a folder in the models folder; the second is asked only when
// the first is absent.
bool no_punctuation_package_installed(Runtime& runtime) {
  const fs::path models = models_folder(runtime.store);
  return !folder_status_known(punctuation_model_dir(PunctuationModelId::V1, models)) &&
         !folder_status_known(punctuation_model_dir(PunctuationModelId::V2, models));
}

bool migration_applies(bool published, const Settings& settings, const std::optional<SetupProgress>& progress,
                       Runtime& runtime) {
  // The folder checks come last, so the disk is asked about them only when the other conditions
  // already hold.
  return published && settings.setup_profile && (!progress || progress->seen) &&
         settings.cleanup_model == kLocalRulesModelId && settings.cleanup_mode != CleanupMode::Original &&
         !settings.punctuation_recommendation_acknowledged && !settings.punctuation_v2_recommendation_acknowledged &&
         no_punctuation_package_installed(runtime);
}

}  // namespace

Result<MigrationOutcome> migrate_punctuation_recommendation(const shell::App& app, Runtime& runtime) {
  SnapshotSources sources = snapshot_sources(runtime);
  bool applied = false;
  {
    // A settings writer like every other: a save between this read and the store below would
    // otherwise be lost to the record read here.
    auto settings_command = MURMLET_TRY(lock_or_fail(runtime.settings_locks.command));
    auto settings_change = MURMLET_TRY(lock_or_fail(runtime.settings_locks.change));
    const bool published = is_pinned_revision(punctuation_package(PunctuationModelId::V2).revision);
    AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
    Settings settings = std::move(snapshot.settings);
    auto setup_state = MURMLET_TRY(lock_setup_state());
    const fs::path& root = data_root(runtime.store);
    std::optional<SetupProgress> progress = MURMLET_TRY(read_setup_progress(root));
    if (!migration_applies(published, settings, progress, runtime)) return MigrationOutcome::NotApplicable;

    // With no progress file the new record starts as seen; an unseen one would make
    // is_setup_complete report setup as unfinished.
    SetupProgress record = progress.value_or(SetupProgress{.seen = true, .profile = std::nullopt, .downloads = {}});
    // An earlier run may have queued the id and then failed to store the settings; the retry must
    // not add it twice.
    if (std::ranges::find(record.downloads, kPunctuationV2PackageId) == record.downloads.end()) {
      record.downloads.emplace_back(kPunctuationV2PackageId);
    }
    // Queue before flag: if the settings write fails, the flag stays unset and a later run can try
    // again. The other order could record an offer that was never queued.
    MURMLET_TRY_VOID(write_setup_progress(root, record));
    settings.punctuation_v2_recommendation_acknowledged = true;
    MURMLET_TRY_VOID(store_settings(runtime.store, settings));
    {
      auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
      state->settings = std::move(settings);
    }
    applied = true;
  }
  publish_app_state(sources, shell::event_sink(app));
  return applied ? MigrationOutcome::Applied : MigrationOutcome::NotApplicable;
}

}  // namespace murmlet
