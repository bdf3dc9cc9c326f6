/*
 * Brings the machine-dependent part of the application state up to date and answers with a fresh
 * snapshot. The probes and listings run first, without the state lock, and their results are then
 * stored together under it.
 */
#include "app/snapshot_refresh.h"

#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "app/system_audio_status.h"
#include "audio/system_audio.h"
#include "install/model_library.h"

namespace murmlet {

MachineProbes system_machine_probes() {
  return MachineProbes{
      .discover_microphones = [] { return discover_microphones(); },
      .read_system_audio = system_audio_permission_status,
  };
}

Result<AppState> refresh_snapshot(Runtime& runtime, const shell::EventSink& sink, const MachineProbes& probes) {
  const std::filesystem::path models = models_folder(runtime.store);
  MicrophoneListResult discovered = probes.discover_microphones();
  std::vector<Model> options = list_speech_model_options(models);
  // Must stay outside the block below, since it locks the application state itself.
  MURMLET_TRY_VOID(
      system_audio_status(snapshot_sources(runtime), runtime.settings_locks, sink, probes.read_system_audio));
  {
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    auto last_failure = lock(runtime.discovery_message);
    state->models = std::move(options);
    if (!discovered) {
      state->devices.clear();
      state->error = discovered.error().message;
      if (last_failure) **last_failure = discovered.error().message;
    } else {
      state->devices.clear();
      for (MicrophoneInfo& device : *discovered) {
        state->devices.push_back(InputDevice{std::move(device.id), std::move(device.name), device.is_default});
      }
      // Only the text this refresh itself left is taken back: the problem it told of is gone.
      if (last_failure && **last_failure) {
        // If the remembered text is "No access" and the message now reads "Disk full", the message
        // stays; the remembered text is forgotten either way.
        if (state->error == **last_failure) state->error.reset();
        (*last_failure)->reset();
      }
    }
  }
  // The block above has released the state lock, which the snapshot is built from.
  return build_app_snapshot(snapshot_sources(runtime));
}

}  // namespace murmlet
