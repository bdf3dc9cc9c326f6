#include "settings_command.h"

#include <algorithm>

#include "app_snapshot.h"
#include "global_shortcut.h"
#include "login_item.h"
#include "platform/process.h"
#include "resource_state.h"
#include "runtime.h"

namespace murmlet {

namespace {

// A model chosen anew must be one the state lists as ready; a choice the state does not list is
// left to the validation, which knows every id.
Result<void> check_newly_selected_model(const AppState& state, const std::string& previous, const std::string& chosen,
                                        ModelKind kind, std::string_view refusal) {
  if (chosen == previous) return ok();
  auto listed = std::ranges::find_if(state.models, [&](const Model& m) { return m.id == chosen && m.kind == kind; });
  if (listed != state.models.end() && !listed->ready) return fail(std::string(refusal));
  return ok();
}

Result<void> apply_login_item(bool enabled) {
  auto executable = platform::current_executable_path();
  if (!executable) return fail("Murmlet cannot find its own program file to launch at login.");
  MURMLET_TRY_VOID(apply_launch_at_login(enabled ? LaunchAtLogin::Enabled : LaunchAtLogin::Disabled, *executable));
  return ok();
}

}  // namespace

Result<AppState> save_settings(const std::shared_ptr<Runtime>& runtime, Settings settings,
                               const shell::EventSink& sink) {
  MURMLET_TRY_VOID(validate_settings(settings));
  // Settings commands never interleave; the read-modify-write below holds the settings mutex.
  auto settings_command = MURMLET_TRY(lock_app_state(runtime->settings_command_lock));
  auto settings_change = MURMLET_TRY(lock_app_state(runtime->settings_mutex));
  Settings previous;
  {
    auto state = MURMLET_TRY(lock_app_state(runtime->app_state));
    previous = clone_settings(state->settings);
    MURMLET_TRY_VOID(check_newly_selected_model(*state, previous.asr_model, settings.asr_model, ModelKind::Asr,
                                                "Install the speech model before selecting it."));
    MURMLET_TRY_VOID(check_newly_selected_model(*state, previous.cleanup_model, settings.cleanup_model,
                                                ModelKind::Cleanup, "Install the text model before selecting it."));
  }
  // The new shortcut is taken before anything is stored, so a taken chord refuses the save.
  const bool shortcut_changed = settings.hotkey != previous.hotkey && global_shortcuts_available();
  auto restore_shortcut = [&] {
    if (shortcut_changed) (void)register_global_shortcut(previous.hotkey);
  };
  if (shortcut_changed) MURMLET_TRY_VOID(register_global_shortcut(settings.hotkey));
  const bool login_changed = settings.launch_at_login != previous.launch_at_login;
  if (login_changed) {
    if (auto applied = apply_login_item(settings.launch_at_login); !applied) {
      restore_shortcut();
      return std::unexpected(applied.error());
    }
  }
  if (auto stored = store_settings(runtime->store, settings); !stored) {
    if (login_changed) (void)apply_login_item(previous.launch_at_login);
    restore_shortcut();
    return std::unexpected(stored.error());
  }
  // The file now records the one-time meeting-source migration as done; so does the state.
  settings.meeting_source_migrated = true;
  {
    auto state = MURMLET_TRY(lock_app_state(runtime->app_state));
    state->settings = clone_settings(settings);
    if (shortcut_changed) state->capabilities.global_shortcut = true;
  }
  apply_resource_settings(settings);
  const SnapshotSources sources{runtime->app_state, runtime->updater, runtime->store};
  publish_app_state(sources, sink);
  return build_app_snapshot(sources);
}

}  // namespace murmlet
