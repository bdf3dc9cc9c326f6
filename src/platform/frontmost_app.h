#pragma once
// The application in front: the process that owns the active window, and a watch of its
// changes. On Linux the window manager's _NET_ACTIVE_WINDOW and the window's _NET_WM_PID say
// it; without a display there is none. Tests put a fake in place.

#include <functional>
#include <optional>
#include <sys/types.h>

#include "result.h"

namespace murmlet::platform {

struct FrontmostBackend {
  // The process id of the active window's owner; none when there is no active window, its owner
  // is not known, or its id is below 1.
  std::function<std::optional<pid_t>()> frontmost_pid;
  // Calls `on_activation` with the new owner's process id every time another window becomes
  // active, for the rest of the process; on a thread of the backend.
  std::function<Result<void>(std::function<void(pid_t)> on_activation)> watch_activations;
};

FrontmostBackend x11_frontmost_backend();

FrontmostBackend current_frontmost_backend();
FrontmostBackend replace_frontmost_backend(FrontmostBackend backend);

}  // namespace murmlet::platform
