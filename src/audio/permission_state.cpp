/*
 * Gives each permission state its fixed text; a value outside the enumerators also yields
 * "unsupported", so the result is never empty.
 */
#include "audio/permission_state.h"

namespace murmlet {

std::string_view permission_state_name(PermissionState state) {
  switch (state) {
    case PermissionState::Ready: return "ready";
    case PermissionState::NotDetermined: return "notDetermined";
    case PermissionState::Denied: return "denied";
    case PermissionState::Unsupported: return "unsupported";
  }
  return "unsupported";
}

}  // namespace murmlet
