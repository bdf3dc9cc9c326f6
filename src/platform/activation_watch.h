#pragma once
// A watch of the desktop's activations: told every time another window becomes the active one.
// On Linux the window manager's _NET_ACTIVE_WINDOW on the root window changes; without a display
// there is nothing to watch. Tests put a fake in place.

#include <functional>

#include "base/process_slot.h"
#include "base/result.h"

namespace murmlet::platform {

// Starts calling `on_activation` after every activation, on a thread of the watch, for the rest
// of the process. A second start while one runs changes nothing.
using ActivationWatcher = std::function<Result<void>(std::function<void()> on_activation)>;

ActivationWatcher x11_activation_watcher();

// The watcher in force: the X server's unless a test put its own in place.
ProcessSlot<ActivationWatcher>& activation_watcher_slot();

}  // namespace murmlet::platform
