/*
 * Notes which application is in front and later gives it the focus back. Each attempt first checks
 * that the target still runs and that this process is in front, so a retry does nothing once the
 * user has moved to a third application.
 */
#include "dictation/focus_return.h"

#include "base/clock.h"
#include "platform/process.h"
#include "platform/workspace.h"
#include "shell/window_clock.h"

namespace murmlet {

std::optional<pid_t> frontmost_other_app_pid() {
  std::optional<pid_t> pid = platform::frontmost_app_pid();
  if (pid && *pid == platform::current_process_id()) return std::nullopt;
  return pid;
}

bool restore_previous_focus(const shell::App& app, pid_t pid) {
  if (!platform::is_app_running(pid)) return false;
  // Focus is only handed back while this application holds it.
  if (platform::frontmost_app_pid() != platform::current_process_id()) return false;
  if (shell::is_main_thread(app)) return platform::activate_app_by_pid(pid);
  Result<bool> answer = shell::run_on_main_and_wait(
      app, [pid] { return platform::activate_app_by_pid(pid); }, kFocusAnswerBound, window_clock());
  return answer && *answer;
}

void restore_previous_focus_with_retries(const shell::App& app, pid_t pid) {
  using namespace std::chrono_literals;
  Clock clock = window_clock();
  // The pauses add up: the attempts start about 150, 500 and 1000 ms after the call, plus what the
  // earlier ones took.
  for (Duration pause : {Duration(150ms), Duration(350ms), Duration(500ms)}) {
    sleep_for(clock, pause);
    (void)restore_previous_focus(app, pid);
  }
}

}  // namespace murmlet
