#pragma once
// The pointer's part for tests on a private X server (XTest): turning the wheel over a point of
// the screen, as a user scrolls whatever lies under the pointer there.
#include <string>

namespace murmlet::testing {

// Moves the pointer to (x, y) of the screen and turns the wheel `notches` steps, downwards when
// positive. False when the server cannot be reached.
bool turn_wheel_at(const std::string& display_name, int x, int y, int notches);

// Moves the pointer to (x, y) of the screen and presses the left button there, or releases it.
// False when the server cannot be reached.
bool set_left_button_at(const std::string& display_name, int x, int y, bool down);

}  // namespace murmlet::testing
