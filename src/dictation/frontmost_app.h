#pragma once
// The application the user was in before Murmlet: where a dictation's text is pasted. Kept as
// one process-wide value, fed by the watch of activations that the set-up starts once. This is
// the activation observer: start_frontmost_app_observer starts it (start_activation_observer),
// remember_frontmost_app takes each activation (on_application_activated) and
// last_frontmost_other_app reads the value (last_external_app_pid).
#include <sys/types.h>

#include <optional>

namespace murmlet {

// The last application in front that was not this process; none until one is seen.
std::optional<pid_t> last_frontmost_other_app();

// Remembers `pid` unless it is this process.
void remember_frontmost_app(pid_t pid);

// Once per process: remembers the application in front now and starts watching activations.
// A watch that cannot start (no display) leaves the value as the first look found it.
void start_frontmost_app_observer();

}  // namespace murmlet
