#pragma once
// The two locks of a change of the settings, held by the runtime for the whole run.
#include "base/lock_ranks.h"
#include "base/sync.h"

namespace murmlet {

struct SettingsLocks {
  // Held for the whole run of a command that changes the settings, so such commands never
  // interleave. Command bodies run on the blocking pool, so waiting for it holds up no task.
  PoisonableMutex<> command{lock_ranks::kSettingsCommand};
  // Taken after `command` around every read-modify-write of the settings.
  PoisonableMutex<> change{lock_ranks::kSettingsChange};
};

}  // namespace murmlet
