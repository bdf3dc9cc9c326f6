#pragma once
// The other applications of the desktop: which one is in front, whether one still runs, and
// bringing one to the front. The real table reads the window manager's `_NET_ACTIVE_WINDOW` and
// `_NET_WM_PID` and asks it to activate a window of the application; tests put a fake in its
// place (tests/support/fake_workspace.h).

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/process_slot.h"

namespace murmlet::platform {

struct Workspace {
  // The process id of the frontmost application, as the desktop reports it.
  std::function<std::optional<pid_t>()> frontmost_pid;
  std::function<bool(pid_t pid)> is_running;
  // Asks the desktop to bring a window of the application to the front; whether it was asked.
  std::function<bool(pid_t pid)> activate;
};

Workspace x11_workspace();

// The table in use: the X server's unless replaced for the process (tests).
ProcessSlot<Workspace>& workspace_slot();
Workspace workspace();

// The frontmost application's process id; none when there is none or its id is below 1.
std::optional<pid_t> frontmost_app_pid();

// Whether the process exists and has not ended (a zombie has ended).
bool is_app_running(pid_t pid);

// Brings the application to the front; false when it is not running or could not be asked.
// Called on the main thread.
bool activate_app_by_pid(pid_t pid);

// What the desktop knows of a running process. This platform has no bundle identifiers: the
// identifier is the process's executable name, as its own bytes (file names need not be UTF-8).
struct RunningApplication {
  pid_t pid = 0;
  std::optional<std::string> identifier;
};

// The running process `pid`, or none when there is no such process or it has ended. The
// executable name is the base name of /proc/<pid>/exe, else of the first argument of its command
// line (another user's process hides its exe link); never the kernel's short `comm`, which cuts
// names to 15 bytes.
std::optional<RunningApplication> running_application_for_pid(pid_t pid);

}  // namespace murmlet::platform
