#include "features/settings/settings_command.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "ai/ai_settings.h"
#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/global_shortcut.h"
#include "features/cleanup/cleanup_prewarm.h"
#include "features/setup/setup_queue.h"
#include "install/install_state.h"
#include "install/model_catalog.h"
#include "install/model_change_guard.h"
#include "install/model_library.h"
#include "models/installed_models.h"
#include "models/model_manager.h"
#include "models/text_models.h"
#include "platform/process.h"
#include "resources/model_selection.h"
#include "resources/resource_state.h"
#include "setup/setup_gates.h"
#include "shell/app.h"
#include "shell/login_item.h"
#include "store/model_ids.h"
#include "windows/cursor_window.h"

namespace murmlet {

namespace {

// One save: the record before and after, and what the checks before the change found.
struct SettingsChange {
  Runtime& runtime;
  const Settings& previous;
  Settings& next;
  std::filesystem::path models;
  // The shortcut differs and this session has global shortcuts to register it with.
  bool shortcut_changed = false;
};

bool lists_option(const std::vector<Model>& options, std::string_view id, ModelKind kind) {
  return std::ranges::any_of(options, [&](const Model& m) { return m.id == id && m.kind == kind; });
}

// While a dictation or a recording runs only the appearance keys may change.
Result<void> refuse_while_recording(const AppState& snapshot, const Settings& next) {
  if (!snapshot.meeting_recording && !is_busy_dictation_state(snapshot.state)) return ok();
  Settings appearance_only = clone_settings(snapshot.settings);
  appearance_only.theme = next.theme;
  appearance_only.material = next.material;
  appearance_only.start_tab_hidden = next.start_tab_hidden;
  appearance_only.cursor_indicator = next.cursor_indicator;
  if (settings_differ(next, appearance_only)) return fail(std::string(kFinishRecordingBeforeSettingsMessage));
  return ok();
}

// The speech model must be a listed speech option and the cleanup model a listed text option;
// notes go to OpenRouter once it is set up, or to a listed local text model (the rules are no
// notes model).
Result<void> refuse_unusable_models(const Runtime& runtime, const std::vector<Model>& options, const Settings& next) {
  const bool notes_usable =
      next.notes_model == kOpenRouterModelId
          ? openrouter_notes_ready(runtime)
          : next.notes_model != kLocalRulesModelId && lists_option(options, next.notes_model, ModelKind::Cleanup);
  if (!lists_option(options, next.asr_model, ModelKind::Asr) ||
      !lists_option(options, next.cleanup_model, ModelKind::Cleanup) || !notes_usable) {
    return fail(std::string(kChooseUsableModelsMessage));
  }
  return ok();
}

// The hot key backend holds one chord: registering the new shortcut let the old one go, so
// undoing takes the old one back, or leaves none rather than keep the new one.
void restore_previous_shortcut(const SettingsChange& change) {
  if (!change.shortcut_changed) return;
  if (!register_global_shortcut(change.previous.hotkey)) unregister_global_shortcut();
}

Result<void> require_installed_text_model(const SettingsChange& change, const std::string& previous,
                                          const std::string& next) {
  if (next == previous || next == kOpenRouterModelId || next == kLocalRulesModelId) return ok();
  if (text_model_install_state(change.models, next, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail(std::string(kInstallTextModelBeforeSelectingMessage));
  }
  return ok();
}

Result<void> apply_settings_change(SettingsChange& change) {
  const Settings& previous = change.previous;
  Settings& next = change.next;
  if (next.meeting_asr_model != previous.meeting_asr_model && !next.meeting_asr_model.empty() &&
      granite_package_verified(change.models, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail(std::string(kInstallGraniteFirstMessage));
  }
  if (next.asr_model != previous.asr_model &&
      speech_model_install_state(change.models, next.asr_model, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail(std::string(kInstallSpeechModelBeforeSelectingMessage));
  }
  MURMLET_TRY_VOID(require_installed_text_model(change, previous.cleanup_model, next.cleanup_model));
  MURMLET_TRY_VOID(require_installed_text_model(change, previous.notes_model, next.notes_model));

  if (change.shortcut_changed) {
    if (auto registered = register_global_shortcut(next.hotkey); !registered) {
      // A refused grab has already let the old chord go.
      restore_previous_shortcut(change);
      return std::unexpected(registered.error());
    }
  }
  auto executable = platform::current_executable_path();
  if (!executable) {
    restore_previous_shortcut(change);
    return fail("Murmlet cannot find its own program file to launch at login.");
  }
  auto login_item = [&](bool enabled) {
    return apply_launch_at_login(enabled ? LaunchAtLogin::Enabled : LaunchAtLogin::Disabled, *executable);
  };
  const bool login_changed = next.launch_at_login != previous.launch_at_login;
  if (login_changed) {
    if (auto applied = login_item(next.launch_at_login); !applied) {
      restore_previous_shortcut(change);
      return std::unexpected(applied.error());
    }
  }
  if (auto stored = store_settings(change.runtime.store, next); !stored) {
    if (login_changed) (void)login_item(previous.launch_at_login);
    restore_previous_shortcut(change);
    return std::unexpected(stored.error());
  }
  // The file now records the one-time meeting-source migration as done; so does the state.
  next.meeting_source_migrated = true;
  auto state = MURMLET_TRY(lock_app_state(change.runtime.app_state));
  set_cleanup_cpu_override(next.text_acceleration == TextAcceleration::Cpu);
  state->settings = clone_settings(next);
  state->error.reset();
  if (change.shortcut_changed) state->capabilities.global_shortcut = true;
  return ok();
}

bool models_differ(const Settings& a, const Settings& b) {
  return a.asr_model != b.asr_model || a.meeting_asr_model != b.meeting_asr_model ||
         a.cleanup_model != b.cleanup_model || a.notes_model != b.notes_model ||
         a.text_acceleration != b.text_acceleration;
}

}  // namespace

bool settings_differ(const Settings& a, const Settings& b) { return !(a == b); }

bool openrouter_notes_ready(const Runtime& runtime) {
  auto ai = load_ai_settings(runtime.store);
  return ai && ai->backend == AiBackend::OpenRouter && !ai->model.empty();
}

Result<AppState> save_settings(const std::shared_ptr<Runtime>& runtime, const shell::App& app, Settings settings) {
  // Settings writers never interleave; the whole save holds both settings locks.
  auto settings_command = MURMLET_TRY(lock_or_fail(runtime->settings_locks.command));
  auto settings_change = MURMLET_TRY(lock_or_fail(runtime->settings_locks.change));
  MURMLET_TRY_VOID(validate_settings(settings));
  const std::filesystem::path models = models_folder(runtime->store);
  const std::vector<Model> options = list_speech_model_options(models);

  const SnapshotSources sources = snapshot_sources(*runtime);
  Settings previous;
  {
    // No dictation or meeting starts between the checks and the store.
    auto dictation = MURMLET_TRY(lock_or_fail(runtime->dictation.slot));
    AppState before = MURMLET_TRY(build_app_snapshot(sources));
    previous = clone_settings(before.settings);
    MURMLET_TRY_VOID(refuse_while_recording(before, settings));
    MURMLET_TRY_VOID(refuse_unusable_models(*runtime, options, settings));

    SettingsChange change{*runtime, previous, settings, models};
    change.shortcut_changed = settings.hotkey != previous.hotkey && global_shortcuts_available();
    // A model change waits for running installs and for local inference to be free.
    MURMLET_TRY_VOID(
        guard_model_change(models_differ(previous, settings), [&] { return apply_settings_change(change); }));
    apply_resource_settings(settings);
    // Models kept loaded side by side: the cleanup model is warmed now rather than at the first
    // dictation. Its outcome is not waited for.
    if (terms_accepted(settings) && settings.memory_mode == MemoryMode::Overlap &&
        settings.model_retention != ModelRetention::Immediately) {
      spawn_cleanup_prewarm(app, runtime);
    }
  }

  // The downloads that setup queued wait for the terms; the save that accepts them starts them.
  if (!terms_accepted(previous) && terms_accepted(settings)) start_queued_setup_download(app, runtime);

  AppState after = MURMLET_TRY(build_app_snapshot(sources));
  if (!after.settings.cursor_indicator) hide_cursor_window(app);
  // Hiding the cursor window leaves the state as it is: the snapshot read for it is the one
  // published and answered.
  publish_app_snapshot(sources, after, shell::event_sink(app));
  return after;
}

}  // namespace murmlet
