#pragma once
// System-audio capture: what this machine lets us record of its own output.
#include "app_state.h"

namespace murmlet {

// Whether system audio can be captured, and whether the user allowed it.
PermissionState system_audio_permission_status();

}  // namespace murmlet
