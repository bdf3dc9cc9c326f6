#include "features/setup/onboarding_commands.h"

#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/setup/profile_confirmation.h"
#include "features/setup/setup_queue.h"
#include "setup/setup_gates.h"
#include "setup/setup_progress.h"

namespace murmlet {

Result<AppState> confirm_onboarding_profile(const shell::App& app, const std::shared_ptr<Runtime>& runtime,
                                            SetupProfile profile, const std::vector<std::string>& skip) {
  Result<AppState> confirmed = [&]() -> Result<AppState> {
    auto settings_command = MURMLET_TRY(lock_or_fail(runtime->settings_locks.command));
    return confirm_setup_profile_task(*runtime, shell::event_sink(app), profile, skip);
  }();
  // The queue worker reads the settings the confirmation stored; it is woken only once the lock
  // is free, and not at all after a refusal.
  if (confirmed) start_queued_setup_download(app, runtime);
  return confirmed;
}

Result<AppState> finish_onboarding(Runtime& runtime, const shell::EventSink& sink) {
  auto settings_command = MURMLET_TRY(lock_or_fail(runtime.settings_locks.command));
  auto settings_change = MURMLET_TRY(lock_or_fail(runtime.settings_locks.change));
  const SnapshotSources sources = snapshot_sources(runtime);
  {
    AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
    MURMLET_TRY_VOID(require_terms_accepted(snapshot.settings));
  }

  auto setup_state = MURMLET_TRY(lock_setup_state());
  const std::filesystem::path& root = data_root(runtime.store);
  SetupProgress progress = MURMLET_TRY(read_setup_progress(root)).value_or(SetupProgress{});
  AppState current = MURMLET_TRY(build_app_snapshot(sources));
  if (current.settings.setup_profile && progress.seen) return current;
  if (!progress.profile) return fail(std::string(kConfirmProfileBeforeFinishingMessage));

  // The settings first: when the progress write fails after them, the next finish finds the
  // profile unseen and completes the change.
  Settings settings = clone_settings(current.settings);
  settings.setup_profile = progress.profile;
  MURMLET_TRY_VOID(store_settings(runtime.store, settings));
  {
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    state->settings = std::move(settings);
  }
  progress.seen = true;
  MURMLET_TRY_VOID(write_setup_progress(root, progress));
  return publish_and_answer_snapshot(sources, sink);
}

}  // namespace murmlet
