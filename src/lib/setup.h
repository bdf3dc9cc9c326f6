#pragma once
// The set-up of the desktop application: what runs once on the main thread when the shell's
// loop is ready, before any window exists.
#include "clock.h"
#include "result.h"
#include "shell/app.h"

namespace murmlet {

// Prepares the diagnostics and data folders, builds the runtime, makes it managed state, starts
// the control socket and publishes the first application state. An error ends the process
// ("Failed to setup app: …").
Result<void> set_up_application(const shell::App& app, Instant start);

}  // namespace murmlet
