/*
 * Gathers what the setup checklist needs to know from the running application and hands it over as
 * a record of callbacks. Only the two folder paths are worked out when the record is made; each
 * check runs when the checklist code calls its callback. The application state is cut down to the
 * few fields the checklist uses, with the dictation state folded into four values.
 */
#include "features/setup/setup_readiness.h"

#include <filesystem>

#include "app/runtime.h"
#include "audio/microphone_discovery.h"
#include "install/model_library.h"
#include "media_support/converter_lookup.h"
#include "models/installed_models.h"
#include "models/text_models.h"

namespace murmlet {

namespace {

ChecklistDictation checklist_dictation(DictationState state) {
  switch (state) {
    case DictationState::Idle: return ChecklistDictation::Idle;
    case DictationState::Listening: return ChecklistDictation::Listening;
    case DictationState::Loading:
    case DictationState::Finishing:
    case DictationState::Cleaning: return ChecklistDictation::Working;
    case DictationState::Error: return ChecklistDictation::Error;
  }
  // Reached only by a value outside the states listed above, which then reads as idle.
  return ChecklistDictation::Idle;
}

}  // namespace

ChecklistSnapshot checklist_snapshot(const AppState& snapshot) {
  return ChecklistSnapshot{
      .asr_model = snapshot.settings.asr_model,
      .microphone = snapshot.settings.microphone,
      .meeting_source = snapshot.settings.meeting_source,
      .dictation = checklist_dictation(snapshot.state),
      .interim_text = snapshot.interim_text,
      .error = snapshot.error,
      .meeting_recording = snapshot.meeting_recording,
      .global_shortcut = snapshot.capabilities.global_shortcut,
  };
}

SetupChecklistSources setup_checklist_sources(Runtime& runtime) {
  // Both paths are copied into the callbacks, which therefore stay usable after this function
  // returns; only the snapshot callback refers to the runtime itself.
  const std::filesystem::path models = models_folder(runtime.store);
  const std::filesystem::path data = data_root(runtime.store);
  return SetupChecklistSources{
      .snapshot = [&runtime]() -> Result<ChecklistSnapshot> {
        // Built anew at each call, so the checklist sees the settings and dictation state of that
        // moment; a failed build is passed on to the caller.
        AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
        return checklist_snapshot(snapshot);
      },
      .discover_microphones = [] { return discover_microphones(); },
      // A list that only shows states does not wait for a digest: a file still being verified
      // shows as being checked.
      .speech_model_state =
          [models](std::string_view id) { return speech_model_install_state(models, id, WaitForDigest::No); },
      .speech_model_folder = [models](std::string_view id) { return moonshine_model_dir(models, id); },
      .text_model_state =
          [models](std::string_view id) { return text_model_install_state(models, id, WaitForDigest::No); },
      .configured_converter = [data] { return read_converter_config(data); },
      .locate_converter =
          [data](const std::optional<std::filesystem::path>& configured) { return locate_ffmpeg(data, configured); },
      .media_support_installing = [] { return media_support_installing(); },
  };
}

Result<SetupReadiness> build_setup_checklist(Runtime& runtime) {
  return build_setup_checklist(setup_checklist_sources(runtime));
}

}  // namespace murmlet
