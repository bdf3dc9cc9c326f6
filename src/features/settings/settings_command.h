#pragma once
// The command that saves the whole settings record from the front end, the control socket and
// the screen tab's meeting start.
#include <memory>
#include <string_view>

#include "app/app_state.h"
#include "base/result.h"
#include "store/settings.h"

namespace murmlet {

struct Runtime;
namespace shell {
struct App;
}

inline constexpr std::string_view kFinishRecordingBeforeSettingsMessage =
    "Finish recording before changing dictation settings.";
inline constexpr std::string_view kChooseUsableModelsMessage =
    "Choose an installed local model or configure OpenRouter before selecting remote Notes.";
inline constexpr std::string_view kLocalInferenceBusyForSettingsMessage =
    "Local inference is busy. Wait for dictation or notes to finish before changing models.";
inline constexpr std::string_view kInstallGraniteFirstMessage =
    "Install Granite Speech before selecting it for meetings.";
inline constexpr std::string_view kInstallSpeechModelBeforeSelectingMessage =
    "Install the speech model before selecting it.";
inline constexpr std::string_view kInstallTextModelBeforeSelectingMessage =
    "Install the text model before selecting it.";

// True when any key of the two records differs.
bool settings_differ(const Settings& a, const Settings& b);

// Whether notes can go to OpenRouter: the AI settings read, name OpenRouter as their backend and
// a text model. A file that cannot be read counts as not ready.
bool openrouter_notes_ready(const Runtime& runtime);

// Validates `settings` and refuses a change that running work or the installed models do not
// allow. Otherwise registers a changed shortcut, applies a changed login item, stores the
// record (undoing both when a later step fails), puts it into the application state, applies
// the resource settings, warms the cleanup model and starts queued setup downloads where the
// record asks for it, hides the cursor window when its indicator is off and publishes. The
// answer is the fresh snapshot, or one sentence.
Result<AppState> save_settings(const std::shared_ptr<Runtime>& runtime, const shell::App& app, Settings settings);

}  // namespace murmlet
