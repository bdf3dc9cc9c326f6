#include "features/cleanup/cleanup_prewarm.h"

#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/dictation.h"
#include "models/text_models.h"
#include "resources/model_admission.h"
#include "shell/async_runtime.h"
#include "store/model_ids.h"
#include "store/settings.h"
#include "text_runtime/local_text_server.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {

namespace {

// Whether the cleanup model needs the local text server at all for this mode.
bool cleanup_uses_text_server(const Settings& settings) {
  if (settings.cleanup_model == kLocalRulesModelId) return false;
  if (settings.cleanup_model == kSmartCleanupModelId && settings.cleanup_mode != CleanupMode::Clean) return false;
  return true;
}

}  // namespace

void prewarm_cleanup_worker(const std::shared_ptr<Runtime>& runtime) {
  if (!runtime) return;
  auto snapshot = build_app_snapshot({runtime->app_state, runtime->updater, runtime->store});
  if (!snapshot) return;
  const Settings& settings = snapshot->settings;
  if (!settings.setup_profile || settings.model_retention != ModelRetention::Exit) return;
  // The speech model first: the session thread loads it while the cleanup server starts here.
  if (const std::shared_ptr<DictationEngine>& engine = runtime->dictation.engine;
      engine && engine->commands && !engine->shutting_down.load(std::memory_order_acquire)) {
    (void)engine->commands->send(DictationPrewarm{.asr_model = settings.asr_model});
  }
  if (!cleanup_uses_text_server(settings)) return;
  const std::string model_id = settings.cleanup_model;
  if (!admit_local_model("cleanup", model_id, "startup prewarm")) return;

  const std::filesystem::path& model_root = runtime->rewrite_model_folder;
  bool serving = false;
  if (model_id != kSmartCleanupModelId ||
      text_model_install_state(model_root, model_id, WaitForDigest::Yes) == InstallCheck::Installed) {
    if (auto slot = lock_text_runtime()) {
      serving = reuse_or_start_local_text_server(**slot, model_root, model_id, [&] {
                  return prewarm_local_cleanup_server(model_root, model_id);
                }).has_value();
    }
  }
  // Only a server that runs makes its model resident; the admission's reservation ends either way.
  if (serving) mark_inference_started(model_id);
  mark_inference_finished();
}

void spawn_cleanup_prewarm(const shell::App& app, std::shared_ptr<Runtime> runtime) {
  (void)shell::spawn_blocking(app, [runtime = std::move(runtime)] { prewarm_cleanup_worker(runtime); });
}

}  // namespace murmlet
