#pragma once
// Stopping the running meeting recording, for the stop command and for quitting.

#include <memory>

#include "base/result.h"
#include "recording/active_recording.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

// Stops the running recording: the record becomes `finalizing`, the application state stops
// showing the recording and is published, the recorder is told to stop, and its finalisation
// runs on the blocking pool. The answer is the finalisation to wait for, if one must.
Result<std::shared_ptr<RecordingFinalisation>> stop_meeting_recording(const shell::App& app,
                                                                      const std::shared_ptr<Runtime>& runtime);

}  // namespace murmlet
