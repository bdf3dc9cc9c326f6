#pragma once
// A watch of the desktop's activations: told every time another window becomes the active one.
// On Linux the window manager's _NET_ACTIVE_WINDOW on the root window changes; without a display
// there is nothing to watch. Tests put a fake in place.

#include <functional>

#include "base/result.h"

namespace murmlet::platform {

// Starts calling `on_activation` after every activation, on a thread of the watch, for the rest
// of the process. A second start while one runs changes nothing.
using ActivationWatcher = std::function<Result<void>(std::function<void()> on_activation)>;

ActivationWatcher x11_activation_watcher();

ActivationWatcher current_activation_watcher();
ActivationWatcher replace_activation_watcher(ActivationWatcher watcher);

}  // namespace murmlet::platform
