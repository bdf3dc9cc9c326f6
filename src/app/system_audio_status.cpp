#include "app/system_audio_status.h"

#include "base/sync.h"
#include "store/settings.h"

namespace murmlet {

namespace {

// Taken only by this command, so that concurrent calls apply the default one at a time. One
// for the process, as there is one running application.
PoisonableMutex<> system_audio_default_lock;

// Applies the system-audio default once: a granted permission switches a microphone-only meeting
// source to both sources. Nothing changes while a meeting records, so that its sources stay as
// they started. Answers whether the settings were stored.
Result<bool> apply_system_audio_default(const SnapshotSources& sources, SettingsLocks& settings_locks) {
  // Concurrent calls apply the default one at a time.
  auto held = MURMLET_TRY(lock_or_fail(system_audio_default_lock));
  // A change of the settings, like every other: never interleaved with another command that
  // changes them, nor with another read-modify-write.
  auto settings_command = MURMLET_TRY(lock_or_fail(settings_locks.command));
  auto settings_change = MURMLET_TRY(lock_or_fail(settings_locks.change));
  AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
  if (snapshot.settings.system_audio_default_applied || snapshot.meeting_recording) return false;

  Settings settings = snapshot.settings;
  settings.system_audio_default_applied = true;
  if (settings.meeting_source == "microphone") settings.meeting_source = "both";
  MURMLET_TRY_VOID(store_settings(sources.store, settings));
  auto state = MURMLET_TRY(lock_app_state(sources.app_state));
  state->settings = std::move(settings);
  return true;
}

}  // namespace

Result<PermissionState> system_audio_status(const SnapshotSources& sources, SettingsLocks& settings_locks,
                                            const shell::EventSink& sink,
                                            const std::function<PermissionState()>& read_status) {
  PermissionState status = read_status();
  bool status_changed = false;
  {
    auto state = MURMLET_TRY(lock_app_state(sources.app_state));
    Capabilities& capabilities = state->capabilities;
    status_changed = capabilities.system_audio_status != status;
    capabilities.system_audio_status = status;
    capabilities.system_audio = status == PermissionState::Ready;
  }
  bool stored = false;
  if (status == PermissionState::Ready) stored = MURMLET_TRY(apply_system_audio_default(sources, settings_locks));
  if (status_changed || stored) publish_app_state(sources, sink);
  return status;
}

}  // namespace murmlet
