#pragma once
// The `system_audio_status` command: reads the system-audio permission, keeps the application
// state's capabilities in step with it and, the first time it is granted, makes meetings record
// system audio by default.
//
// It works on the application state, so it stands with the state in app/ rather than in audio/,
// and is handed the records it needs instead of the whole runtime.
#include <functional>

#include "app/app_snapshot.h"
#include "app/app_state.h"
#include "audio/permission_state.h"
#include "base/result.h"
#include "shell/events.h"
#include "store/settings_locks.h"

namespace murmlet {

// Runs on the blocking pool. `read_status` is the permission check (the system's, unless a test
// gives another). The default is applied under `settings_locks`, as every change of the settings
// is. The answer is the status; the JSON name is the command's result.
Result<PermissionState> system_audio_status(const SnapshotSources& sources, SettingsLocks& settings_locks,
                                            const shell::EventSink& sink,
                                            const std::function<PermissionState()>& read_status);

}  // namespace murmlet
