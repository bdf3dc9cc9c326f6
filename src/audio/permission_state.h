#pragma once
// The answer of a permission check: the system-audio capture permission and the others the
// setup checks ask for.

#include <cstdint>
#include <string_view>

namespace murmlet {

enum class PermissionState : std::uint8_t { Ready, NotDetermined, Denied, Unsupported };
std::string_view permission_state_name(PermissionState state);

}  // namespace murmlet
