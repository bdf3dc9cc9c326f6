#pragma once
// What a press or release of the dictation shortcut means: decided from a fresh snapshot, the
// hotkey mode and the event, then handed to the dictation's start or stop on the blocking pool.
// Also the claim with which the shortcut, the tray and the dictation commands name the dictation
// a stop refers to, and the stop of a running cleanup.

#include <memory>
#include <optional>

#include "app/app_state.h"
#include "base/result.h"
#include "features/dictation/dictation_start.h"
#include "platform/global_hotkeys.h"
#include "shell/app.h"
#include "store/settings.h"

namespace murmlet {

struct Runtime;

enum class HotkeyAction { StartDictation, StopDictation, StopCleanup };

// The action of `event` in `state` under `mode`; none when the event means nothing there.
std::optional<HotkeyAction> choose_hotkey_action(DictationState state, HotkeyMode mode, platform::HotkeyAction event);

// Under the application-state lock: advances the session counter on every call and names the
// running dictation (its recorded session id, else the counter's value before the step).
Result<SessionClaim> claim_dictation_session_id(Runtime& runtime);

// Asks the cleanup of the dictation the claim names to stop, while it cleans and no delivery
// runs; a fresh snapshot.
Result<AppState> stop_dictation_cleanup(Runtime& runtime, const SessionClaim& claim);

// The shortcut's handler for `runtime`'s dictation: never blocks; the start or stop runs on the
// blocking pool and its error becomes the application message. Nothing once the runtime is gone.
void handle_dictation_hotkey(const shell::App& app, const std::weak_ptr<Runtime>& runtime,
                             platform::HotkeyAction event);

// Sends the shortcut's presses and releases to handle_dictation_hotkey for `runtime`.
void install_dictation_hotkey_listener(const shell::App& app, std::weak_ptr<Runtime> runtime);

}  // namespace murmlet
