/*
 * Applies a setup profile to the settings and keeps the record of first-run progress. A profile
 * change picks models for the hardware, refuses while a recording runs, writes the settings file,
 * updates the application state and resource settings, then marks setup complete and publishes.
 * The `change` lock covers the settings part and is released before complete_setup takes the
 * setup-state lock. Onboarding and completion both read and write the progress file under that
 * setup-state lock.
 */
#include "features/setup/setup_profile.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "install/install_state.h"
#include "install/model_change_guard.h"
#include "install/model_library.h"
#include "models/installed_models.h"
#include "resources/model_selection.h"
#include "resources/resource_state.h"
#include "setup/setup_gates.h"
#include "setup/setup_planning.h"
#include "setup/setup_progress.h"
#include "setup/setup_recommendation.h"

namespace murmlet {

namespace {

bool profile_models_differ(const Settings& a, const Settings& b) {
  return a.asr_model != b.asr_model || a.cleanup_model != b.cleanup_model || a.notes_model != b.notes_model;
}

}  // namespace

Result<void> store_profile_settings(Runtime& runtime, const Settings& new_settings, const Settings& current_settings,
                                    SetupProfile profile) {
  const std::filesystem::path root = models_folder(runtime.store);
  const bool keeps_custom = current_settings.setup_profile && profile == SetupProfile::Custom;
  if (!keeps_custom &&
      speech_model_install_state(root, new_settings.asr_model, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail(std::string(kInstallSpeechModelFirstMessage));
  }
  // Listed before the app-state lock is taken, so reading the models folder does not hold up users
  // of the state.
  std::vector<Model> options = list_speech_model_options(root);
  // File first: a failed save returns here and leaves the state in memory as it was.
  MURMLET_TRY_VOID(store_settings(runtime.store, new_settings));
  auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
  state->settings = clone_settings(new_settings);
  state->models = std::move(options);
  state->error.reset();
  return ok();
}

Result<AppState> change_setup_profile(Runtime& runtime, const shell::EventSink& sink, SetupProfile profile) {
  std::optional<ModelChoice> choice;
  // Custom carries no model choice. The hardware is read before this function takes its lock.
  if (profile != SetupProfile::Custom) choice = recommend_setup_profile(read_hardware_profile(), profile).models;

  const SnapshotSources sources = snapshot_sources(runtime);
  {
    auto settings_guard = MURMLET_TRY(lock_or_fail(runtime.settings_locks.change));
    AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
    if (snapshot.meeting_recording || is_busy_dictation_state(snapshot.state)) {
      return fail(std::string(kFinishRecordingBeforeModelChangeMessage));
    }
    Settings new_settings = settings_with_profile_models(snapshot.settings, profile, choice);
    MURMLET_TRY_VOID(validate_settings(new_settings));
    // A model change waits for running installs and for local inference to be free.
    MURMLET_TRY_VOID(guard_model_change(profile_models_differ(new_settings, snapshot.settings), [&] {
      return store_profile_settings(runtime, new_settings, snapshot.settings, profile);
    }));
    // A refused or failed change has returned above, so the resource settings follow only settings
    // that were stored.
    apply_resource_settings(new_settings);
  }

  // The change stands even when setup cannot be marked complete; the user sees why.
  if (auto completed = complete_setup(runtime); !completed) {
    set_app_message_and_publish(sources, sink, std::move(completed.error().message));
  }
  return publish_and_answer_snapshot(sources, sink);
}

Result<bool> begin_onboarding(Runtime& runtime) {
  auto guard = MURMLET_TRY(lock_setup_state());
  const std::filesystem::path& root = data_root(runtime.store);
  std::optional<SetupProgress> progress = MURMLET_TRY(read_setup_progress(root));
  // The app-state lock is only ever taken inside the setup-state lock.
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
  // With a profile chosen, only an unfinished record brings onboarding back: a file with seen =
  // false gives true, while seen = true or no file gives false.
  if (snapshot.settings.setup_profile) return progress.has_value() && !progress->seen;
  // Without a profile an existing file is enough, even one marked seen.
  if (progress) return true;
  MURMLET_TRY_VOID(write_setup_progress(root, SetupProgress{}));
  return true;
}

Result<void> complete_setup(Runtime& runtime) {
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
  // Checked before the progress file is touched, so a refusal leaves it unchanged.
  MURMLET_TRY_VOID(require_terms_accepted(snapshot.settings));
  auto guard = MURMLET_TRY(lock_setup_state());
  const std::filesystem::path& root = data_root(runtime.store);
  std::optional<SetupProgress> progress = MURMLET_TRY(read_setup_progress(root));
  // An existing record keeps its profile and downloads and only `seen` changes: an unseen record
  // with one queued id becomes a seen record with the same id, so the queue survives completion.
  SetupProgress record = progress.value_or(SetupProgress{});
  record.seen = true;
  return write_setup_progress(root, record);
}

Result<void> locate_models(Runtime& runtime, std::string_view) {
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
  MURMLET_TRY_VOID(refuse_setup_while_recording(foreground_work(snapshot)));
  return fail(std::string(kWindowsVerifierMessage));
}

}  // namespace murmlet
