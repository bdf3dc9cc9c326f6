#include "system_audio.h"

namespace murmlet {

PermissionState system_audio_permission_status() {
  // System audio is recorded from the output's monitor source once that capture exists; until
  // then this build cannot capture it at all.
  return PermissionState::Unsupported;
}

}  // namespace murmlet
