#pragma once
// The model side of setup: applying a setup profile's models to the settings, marking setup
// complete, and this build's answer to the model-folder verifier.

#include <string_view>

#include "app/app_state.h"
#include "base/result.h"
#include "shell/events.h"
#include "store/settings.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kInstallSpeechModelFirstMessage = "Install the speech model before finishing setup.";
inline constexpr std::string_view kWindowsVerifierMessage =
    "This model-folder verifier supports the Windows x64 bundle. Choose models on a supported Windows computer.";

// Writes the profile's models into the settings when no recording runs and, when the models
// change, no install runs and no local inference job is active, and only once the chosen speech
// model is installed; then marks setup complete and publishes. Runs on the blocking pool; the
// caller holds the runtime's settings command lock. The answer is a fresh snapshot.
Result<AppState> change_setup_profile(Runtime& runtime, const shell::EventSink& sink, SetupProfile profile);

// The write step: the speech-model check (skipped for `custom` over an existing profile), the
// settings file, then the application state's settings copy, model list and message.
Result<void> store_profile_settings(Runtime& runtime, const Settings& new_settings, const Settings& current_settings,
                                    SetupProfile profile);

// Marks setup-seen.json as seen once the Terms of Use are accepted, creating the record when
// it is missing. Does not publish.
Result<void> complete_setup(Runtime& runtime);

// Whether the first-run onboarding is to be shown. With no profile in the settings and no
// progress file, writes the fresh record (not seen, no profile, no downloads) first. Holds the
// setup-state lock across the read, the snapshot and the write.
Result<bool> begin_onboarding(Runtime& runtime);

// The blocking step of `locate_models`: the verifier exists only for the Windows bundle, so it
// always refuses, with the recording sentence first. Nothing is read from `path`.
Result<void> locate_models(Runtime& runtime, std::string_view path);

}  // namespace murmlet
