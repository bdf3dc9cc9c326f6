#pragma once
// The window manager's part for tests on a private X server: makes a window the active one
// (`_NET_ACTIVE_WINDOW` on the root) and gives it the keyboard focus.
#include <cstdint>
#include <string>

namespace murmlet::testing {

// False when the server cannot be reached.
bool activate_window(const std::string& display_name, std::uint64_t window);

}  // namespace murmlet::testing
