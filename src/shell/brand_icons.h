#pragma once
// The brand icons compiled into the program: the window icon and the status-bar icon, as the
// bytes of their PNG files (web/icons).

#include <string_view>

namespace murmlet {

// 512 × 512 pixels, 8-bit RGBA.
std::string_view main_window_icon_png();

// 32 × 32 pixels, 8-bit RGBA, black on transparent: shown as a template image.
std::string_view tray_icon_png();

}  // namespace murmlet
