#pragma once
// The dictation windows' records in the running application (the tab menu and the cursor
// window), held by the runtime for the whole run.
#include <sys/types.h>

#include <optional>

#include "base/lock_ranks.h"
#include "base/sync.h"

namespace murmlet {

struct WindowRecords {
  // Held for a whole visibility change of the dictation windows.
  PoisonableMutex<> overlay_lock{lock_ranks::kDictationWindows};
  // The application that was in front before the tab menu took the focus.
  PoisonableMutex<std::optional<pid_t>> previous_frontmost_app{lock_ranks::kPreviousFrontmostApp};
};

}  // namespace murmlet
