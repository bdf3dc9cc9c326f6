#pragma once
// The set-up of the desktop application: what runs once on the main thread when the shell's
// loop is ready, before any window exists. In a fixed order it prepares the diagnostics and the
// crash monitor, builds the runtime, repairs meetings an earlier run left half done, makes the
// runtime available to every command, starts the long-lived background work, publishes the
// first application state and starts the start-up tasks. A step the application cannot run
// without fails the set-up; a step that only degrades a feature reports as the application
// message and the set-up goes on.

#include "base/clock.h"
#include "base/result.h"
#include "features/meetings/meeting_titles.h"
#include "lib/startup_tasks.h"
#include "shell/app.h"
#include "store/store.h"

namespace murmlet {

struct RuntimeStartHooks;

struct SetUpOptions {
  // The clock of the recording monitor and the update watcher.
  Clock clock = system_clock();
  StartupTaskHooks startup;
  // The clock and services of the meeting-title worker; empty services are the real ones.
  TitleWorkerOptions titles;
};

// The options of a real run: the process's own arguments, the main window of this build.
SetUpOptions default_set_up_options();

// What the runtime's start hands upward in this build: the dictation's progress goes to the
// dictation publisher.
RuntimeStartHooks runtime_start_hooks();

// An error ends the process ("Failed to setup app: …").
Result<void> set_up_application(const shell::App& app, Instant start, SetUpOptions options);
Result<void> set_up_application(const shell::App& app, Instant start);

}  // namespace murmlet
