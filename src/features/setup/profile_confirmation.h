#pragma once
// The confirmation of a setup profile, during first-run setup or later from the setup page: the
// profile's models go into the settings, the downloads they need into setup-seen.json, and an
// automatic profile brings AI processing back to this computer. In a first run the profile is
// only recorded in the progress file; finish_onboarding copies it into the settings.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "base/result.h"
#include "setup/setup_planning.h"
#include "setup/setup_progress.h"
#include "shell/events.h"
#include "store/settings.h"

namespace murmlet {

struct Runtime;

// A copy with `setupProfile` set to `profile`, the three models of `choice` when there is one,
// and both punctuation recommendations acknowledged.
Settings settings_for_confirmed_profile(const Settings& settings, SetupProfile profile,
                                        const std::optional<ModelChoice>& choice);

// The setup downloads of `settings` in their order, without every id that `skip` names.
std::vector<std::string> setup_downloads_after_skips(const Settings& settings, std::span<const std::string> skip);

// What one confirmation writes of the model selection.
struct SelectionChange {
  const Settings& new_settings;
  SetupProfile profile;
  std::span<const std::string> downloads;
  bool first_time = false;
};

// Updates `progress` (the profile, the downloads followed by the optional downloads it queued
// before and that are not listed yet, `seen` unless first time), writes it, stores the settings
// and puts them into the application state. When the settings cannot be stored the progress file
// is put back as it was, so a later queue start does not install models for a choice that was
// never saved; the answer is then the store's error. The caller holds lock_setup_state.
Result<void> apply_setup_selection_change(Runtime& runtime, const SelectionChange& change, SetupProgress& progress);

// The whole confirmation, on the blocking pool; the caller holds the settings command lock. Stops
// a running microphone check first, whatever follows; then requires the Terms of Use and no
// recording, and refuses missing download licences and (when a completed setup changes its
// models) a running install or busy local inference. Publishes and answers a fresh snapshot.
Result<AppState> confirm_setup_profile_task(Runtime& runtime, const shell::EventSink& sink, SetupProfile profile,
                                            std::span<const std::string> skip);

}  // namespace murmlet
