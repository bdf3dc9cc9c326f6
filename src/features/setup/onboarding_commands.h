#pragma once
// The two commands that move first-run onboarding forward: confirming the model profile, which
// queues its downloads, and finishing, which copies the confirmed profile into the settings and
// marks setup seen. Both change the settings, so each holds the settings command lock for its
// whole work; both are blocking, for the blocking pool.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "base/result.h"
#include "shell/app.h"
#include "store/settings.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kConfirmProfileBeforeFinishingMessage =
    "Confirm a model profile before finishing setup.";

// Command `confirm_onboarding_profile`: the profile confirmation under the settings command lock;
// once the lock is released, a successful confirmation wakes the setup download queue. Answers
// the fresh snapshot.
Result<AppState> confirm_onboarding_profile(const shell::App& app, const std::shared_ptr<Runtime>& runtime,
                                            SetupProfile profile, const std::vector<std::string>& skip);

// Command `finish_onboarding`: with the Terms of Use accepted and a profile confirmed in
// setup-seen.json, stores the settings with that profile, then marks the progress seen, and
// publishes once. Already finished (a profile in the settings and the progress seen): answers
// the snapshot and writes nothing. When the progress cannot be written after the settings were
// stored, the next call completes the change.
Result<AppState> finish_onboarding(Runtime& runtime, const shell::EventSink& sink);

}  // namespace murmlet
