#include "features/setup/profile_confirmation.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ai/ai_settings.h"
#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/models/consent_commands.h"
#include "features/setup/setup_queue.h"
#include "install/model_change_guard.h"
#include "resources/resource_state.h"
#include "setup/setup_gates.h"
#include "setup/setup_recommendation.h"

namespace murmlet {

namespace {

bool lists(std::span<const std::string> ids, std::string_view id) { return std::ranges::find(ids, id) != ids.end(); }

bool confirmed_models_differ(const Settings& a, const Settings& b) {
  return a.asr_model != b.asr_model || a.notes_model != b.notes_model || a.cleanup_model != b.cleanup_model;
}

// The new queue: the profile's downloads, then the optional models that were queued before (the
// user asked for them on their own, whatever the profile), in their old order.
std::vector<std::string> confirmed_downloads(std::span<const std::string> downloads,
                                             const std::vector<std::string>& old_downloads) {
  std::vector<std::string> queue(downloads.begin(), downloads.end());
  for (const std::string& id : old_downloads) {
    const bool optional = std::ranges::find(kSetupOptionalDownloads, id) != kSetupOptionalDownloads.end();
    if (optional && !lists(queue, id)) queue.push_back(id);
  }
  return queue;
}

// A cloud backend chosen earlier would send the new local profile's work away; an automatic
// profile is a choice of local models, so processing comes back to this computer.
Result<void> bring_ai_processing_local(const DataStore& store) {
  AiSettings ai = MURMLET_TRY(load_ai_settings(store));
  if (ai.backend != AiBackend::OpenRouter) return ok();
  ai.backend = AiBackend::Local;
  MURMLET_TRY_VOID(store_ai_settings(store, ai));
  return ok();
}

// Takes the onboarding microphone check out of its slot; dropping it stops the capture. The
// caller holds the dictation slot, so no start can open the microphone meanwhile.
Result<void> drop_microphone_check(Runtime& runtime) {
  auto slot = MURMLET_TRY(lock_or_fail(runtime.onboarding.microphone_check));
  slot->reset();
  return ok();
}

}  // namespace

Settings settings_for_confirmed_profile(const Settings& settings, SetupProfile profile,
                                        const std::optional<ModelChoice>& choice) {
  Settings next = clone_settings(settings);
  next.setup_profile = profile;
  if (choice) {
    next.asr_model = choice->asr_model;
    next.cleanup_model = choice->cleanup_model;
    next.notes_model = choice->notes_model;
  }
  next.punctuation_recommendation_acknowledged = true;
  next.punctuation_v2_recommendation_acknowledged = true;
  return next;
}

std::vector<std::string> setup_downloads_after_skips(const Settings& settings, std::span<const std::string> skip) {
  std::vector<std::string> downloads = setup_download_items(settings);
  std::erase_if(downloads, [&](const std::string& id) { return lists(skip, id); });
  return downloads;
}

Result<void> apply_setup_selection_change(Runtime& runtime, const SelectionChange& change, SetupProgress& progress) {
  const std::filesystem::path& root = data_root(runtime.store);
  const std::optional<std::string> earlier = MURMLET_TRY(read_setup_progress_bytes(root));
  progress.profile = change.profile;
  progress.downloads = confirmed_downloads(change.downloads, progress.downloads);
  progress.seen = !change.first_time;
  MURMLET_TRY_VOID(write_setup_progress(root, progress));
  if (auto stored = store_settings(runtime.store, change.new_settings); !stored) {
    // The store's error is what the user must see; a failed restore leaves the new queue, as a
    // failure before this change would have left the old one.
    (void)restore_setup_progress_bytes(root, earlier);
    return stored;
  }
  auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
  state->settings = clone_settings(change.new_settings);
  return ok();
}

Result<AppState> confirm_setup_profile_task(Runtime& runtime, const shell::EventSink& sink, SetupProfile profile,
                                            std::span<const std::string> skip) {
  std::optional<ModelChoice> choice;
  if (profile != SetupProfile::Custom)
    choice = recommend_setup_profile(build_hardware_report().hardware, profile).models;

  const SnapshotSources sources = snapshot_sources(runtime);
  auto settings_change = MURMLET_TRY(lock_or_fail(runtime.settings_locks.change));
  auto dictation = MURMLET_TRY(lock_or_fail(runtime.dictation.slot));
  MURMLET_TRY_VOID(drop_microphone_check(runtime));

  AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
  const Settings& current = snapshot.settings;
  MURMLET_TRY_VOID(require_terms_accepted(current));
  MURMLET_TRY_VOID(refuse_setup_while_recording(foreground_work(snapshot)));

  auto setup_state = MURMLET_TRY(lock_setup_state());
  const std::filesystem::path& root = data_root(runtime.store);
  const std::optional<SetupProgress> progress_file = MURMLET_TRY(read_setup_progress(root));
  SetupProgress progress = progress_file.value_or(SetupProgress{});
  // With a profile in the settings and no progress file, setup was completed without onboarding.
  const bool first_time = !current.setup_profile || (progress_file && !progress_file->seen);

  Settings new_settings = settings_for_confirmed_profile(current, profile, choice);
  if (first_time) new_settings.setup_profile.reset();
  MURMLET_TRY_VOID(validate_settings(new_settings));
  const std::vector<std::string> downloads = setup_downloads_after_skips(new_settings, skip);
  MURMLET_TRY_VOID(ensure_download_licences_acknowledged(runtime, downloads));

  const bool models_changed = confirmed_models_differ(new_settings, current);
  const SelectionChange change{new_settings, profile, downloads, first_time};
  MURMLET_TRY_VOID(guard_model_change(!first_time && models_changed,
                                      [&] { return apply_setup_selection_change(runtime, change, progress); }));
  if (profile != SetupProfile::Custom) MURMLET_TRY_VOID(bring_ai_processing_local(runtime.store));

  progress.seen = !first_time;
  MURMLET_TRY_VOID(write_setup_progress(root, progress));
  apply_resource_settings(new_settings);

  dictation.unlock();
  return publish_and_answer_snapshot(sources, sink);
}

}  // namespace murmlet
