#pragma once
// The setup readiness checklist of the running application, read from its application state,
// the program's microphone discovery, the models folder and the media converter lookup.

#include "app/app_state.h"
#include "base/result.h"
#include "setup/setup_checklist.h"

namespace murmlet {

struct Runtime;

// What the checklist reads of one snapshot.
ChecklistSnapshot checklist_snapshot(const AppState& snapshot);

// The real sources: a fresh snapshot of `runtime` (it must outlive the record), the program's
// discovery, the checks of the data folder's models folder that never wait for a digest, and
// the converter of media import.
SetupChecklistSources setup_checklist_sources(Runtime& runtime);

// Blocking, for the blocking pool: the checklist from the real sources. Its only error is the
// snapshot's.
Result<SetupReadiness> build_setup_checklist(Runtime& runtime);

}  // namespace murmlet
