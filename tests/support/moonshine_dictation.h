#pragma once
// A running application whose dictations go through the real session thread, the real
// recognition worker and the fake Moonshine library behind it (moonshine_worker_models.h), with a
// fake microphone. Start-up builds the runtime on a data folder whose models folder holds
// "moonshine-medium"; the settings let a dictation start at once and deliver by copying only (no
// automatic paste, no cues, no cursor window, no cleanup model).
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "lib/setup.h"
#include "resources/model_admission.h"
#include "store/settings.h"
#include "support/fake_clipboard.h"
#include "support/fake_microphone.h"
#include "support/fresh_resource_state.h"
#include "support/moonshine_worker_models.h"
#include "support/running_shell.h"
#include "support/scoped_env.h"

namespace murmlet::testing {

inline Settings quick_dictation_settings(ModelRetention retention = ModelRetention::TenMinutes) {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-12-16T09:00:00Z";
  settings.setup_profile = SetupProfile::Balanced;
  settings.asr_model = std::string(kWorkerMoonshineModel);
  settings.cleanup_model = "local-rules";
  settings.cleanup_mode = CleanupMode::Original;
  settings.auto_paste = false;
  settings.audio_cues = false;
  settings.cursor_indicator = false;
  settings.model_retention = retention;
  return settings;
}

struct MoonshineDictationRun {
  FreshResourceState fresh;
  MoonshineWorkerModels models;
  // HOME, the data folder and the configuration folder are the models' temporary folder, so that
  // its "models" folder is the data folder's.
  ScopedEnv home{"HOME", models.temp.path().c_str()};
  ScopedEnv data_dir{"MURMLET_DATA_DIR", models.temp.path().c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (models.temp / "config").c_str()};
  FakeMicrophone microphone;
  FakeClipboard clipboard;
  RunningShell shell;
  std::shared_ptr<Runtime> runtime;

  // `script` follows the fake's record lines (moonshine_worker_models.h).
  explicit MoonshineDictationRun(const std::string& script, Settings settings = quick_dictation_settings())
      : models(FAKE_MOONSHINE_LIBRARY, script) {
    // Plenty of memory and no GPU: admission lets the speech model in on any machine.
    admission_probes_slot().replace(
        {[] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30}; },
         [] { return std::optional<CudaDevice>(); }});
    auto started = start_runtime(runtime_start_hooks());
    EXPECT_TRUE(started.has_value()) << started.error().message;
    if (!started) return;
    runtime = *started;
    attach_runtime(shell.app(), runtime);
    runtime->dictation.engine->audio = microphone.environment();
    use_settings(settings);
  }

  void use_settings(const Settings& settings) {
    EXPECT_TRUE(store_settings(runtime->store, settings).has_value());
    if (auto state = lock(runtime->app_state)) (*state)->settings = clone_settings(settings);
  }

  AppState state() { return **lock(runtime->app_state); }
  const shell::App& app() const { return shell.app(); }
};

}  // namespace murmlet::testing
