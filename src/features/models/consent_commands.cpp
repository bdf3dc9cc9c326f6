/*
 * Stands between a download request and the installer: one function refuses while consent is
 * lacking, one lists the licence groups still open, and one records consent. The first two match
 * the same catalog groups against settings read anew on each call, so consent stored by the third
 * counts at the next call without a restart.
 */
#include "features/models/consent_commands.h"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "install/install_start.h"
#include "install/model_library.h"
#include "setup/setup_gates.h"

namespace murmlet {

namespace {

bool applies_here(const LicenseGroup& group) { return group.platform == "all" || group.platform == kLicencePlatform; }

Result<Settings> current_settings(Runtime& runtime) {
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
  return std::move(snapshot.settings);
}

}  // namespace

// The CUDA notice is looked up for every id before any settings are read, so one paused model
// refuses the whole list.
Result<void> ensure_download_licences_acknowledged(Runtime& runtime, std::span<const std::string> model_ids) {
  const std::filesystem::path root = models_folder(runtime.store);
  for (const std::string& id : model_ids) {
    if (auto notice = sherpa_cuda_download_notice(root, id)) return fail(*notice);
  }
  Settings settings = MURMLET_TRY(current_settings(runtime));
  MURMLET_TRY_VOID(require_terms_accepted(settings));
  const DownloadLicenseCatalog* catalog = MURMLET_TRY(download_license_catalog());
  auto pending = license_groups_matching(catalog->groups, model_ids, kLicencePlatform, settings);
  // Only the first pending group is named; with two pending, the second shows up on the call after
  // the first was acknowledged.
  if (!pending.empty()) {
    return fail(fmt::format("LICENSE_ACKNOWLEDGMENT_REQUIRED: Review {} in Models before downloading.",
                            pending.front()->title));
  }
  return ok();
}

// Checks neither the CUDA notice nor the Terms of Use, so an empty list does not mean that the
// gate will pass.
Result<std::vector<LicenseGroup>> get_download_requirements(Runtime& runtime, std::span<const std::string> model_ids) {
  Settings settings = MURMLET_TRY(current_settings(runtime));
  const DownloadLicenseCatalog* catalog = MURMLET_TRY(download_license_catalog());
  std::vector<LicenseGroup> groups;
  for (const LicenseGroup* group : license_groups_matching(catalog->groups, model_ids, kLicencePlatform, settings)) {
    groups.push_back(*group);
  }
  return groups;
}

Result<AppState> acknowledge_download_terms(Runtime& runtime, const shell::EventSink& events,
                                            std::span<const Acknowledgment> acknowledgments) {
  if (acknowledgments.empty()) return fail("Choose the license terms to acknowledge.");
  auto command_lock = MURMLET_TRY(lock_or_fail(runtime.settings_locks.command));
  const SnapshotSources sources = snapshot_sources(runtime);
  {
    // Taken before the settings are read and held until they are stored, so that no other holder's
    // change is overwritten by this copy.
    auto settings_guard = MURMLET_TRY(lock_or_fail(runtime.settings_locks.change));
    // Every acknowledgment goes into one working copy, stored once: all of them or none.
    Settings working = MURMLET_TRY(current_settings(runtime));
    for (const Acknowledgment& acknowledgment : acknowledgments) {
      const DownloadLicenseCatalog* catalog = MURMLET_TRY(download_license_catalog());
      auto group = std::ranges::find_if(catalog->groups, [&](const LicenseGroup& candidate) {
        // Id and version must both match: consent to a version the catalog no longer carries finds
        // no group.
        return candidate.id == acknowledgment.id && candidate.version == acknowledgment.version;
      });
      if (group == catalog->groups.end()) {
        return fail("These license terms have changed. Review them again before downloading.");
      }
      if (!applies_here(*group)) return fail("These terms are for another platform.");
      working.component_acknowledgments[group->id] = group->version;
    }
    // Stored before the shared state changes, so a failed write leaves the running settings as
    // they were.
    MURMLET_TRY_VOID(store_settings(runtime.store, working));
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    state->settings = std::move(working);
  }
  return publish_and_answer_snapshot(sources, events);
}

}  // namespace murmlet
