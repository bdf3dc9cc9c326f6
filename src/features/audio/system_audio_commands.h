#pragma once
// The `system_audio_status` command: reads the system-audio permission, keeps the application
// state's capabilities in step with it and, the first time it is granted, makes meetings record
// system audio by default.
#include <functional>
#include <string>

#include "app/app_state.h"
#include "base/result.h"
#include "shell/events.h"

namespace murmlet {

struct Runtime;

// Runs on the blocking pool. `read_status` is the permission check (the system's, unless a test
// gives another). The answer is the status; the JSON name is the command's result.
Result<PermissionState> system_audio_status(Runtime& runtime, const shell::EventSink& sink,
                                            const std::function<PermissionState()>& read_status);

}  // namespace murmlet
