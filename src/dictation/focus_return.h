#pragma once
// Handing the keyboard focus back to the application a dictation was started from: the
// application in front is noted when the dictation or its controls take over, and given the
// focus again once they let go, only while this application holds it.

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "shell/app.h"

namespace murmlet {

inline constexpr std::chrono::milliseconds kFocusAnswerBound{250};

// The frontmost application's process id unless it is this process.
std::optional<pid_t> frontmost_other_app_pid();

// Gives the focus back to `pid`, only while this application holds it. Off the main thread it
// waits at most 250 ms for the main thread's answer. False when the application is gone, this
// application is not in front, or no answer came in time.
bool restore_previous_focus(const shell::App& app, pid_t pid);

// Three attempts 150, 350 and 500 ms apart, whatever each gives: the body of the thread that
// a dictation start runs for its target application.
void restore_previous_focus_with_retries(const shell::App& app, pid_t pid);

}  // namespace murmlet
