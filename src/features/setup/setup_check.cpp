/*
 * Checks a settings copy first, and reads the progress file only when the terms are accepted and a
 * profile is chosen.
 */
#include "features/setup/setup_check.h"

#include "app/runtime.h"
#include "setup/setup_gates.h"
#include "setup/setup_progress.h"

namespace murmlet {

bool is_setup_complete(Runtime& runtime) {
  std::optional<Settings> settings;
  // The copy lets the app-state lock go before the file is read.
  if (auto state = lock_app_state(runtime.app_state)) settings = clone_settings((*state)->settings);
  if (!settings) return true;
  if (!terms_accepted(*settings) || !settings->setup_profile) return false;
  auto progress = read_setup_progress(data_root(runtime.store));
  return !(progress && *progress && !(*progress)->seen);
}

}  // namespace murmlet
