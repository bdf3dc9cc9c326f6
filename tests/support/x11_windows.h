#pragma once
// The top-level windows of a private X server as the server itself has them: where each one
// stands on the screen, how large it is and whether it is mapped. Tests of window placement read
// them instead of trusting what the program says about its own windows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmlet::testing {

struct X11WindowFrame {
  std::uint64_t id = 0;
  std::string title;  // WM_NAME, empty when the window has none
  int x = 0;          // of the top-left corner, in pixels of the screen
  int y = 0;
  int width = 0;
  int height = 0;
  bool mapped = false;
};

struct X11ScreenSize {
  int width = 0;
  int height = 0;
};

// The root window's children, bottom first (on a server without a window manager these are the
// programs' own top-level windows). None when the server cannot be reached.
std::optional<std::vector<X11WindowFrame>> top_level_windows(const std::string& display_name);

// The size of the server's default screen; none when the server cannot be reached.
std::optional<X11ScreenSize> screen_size(const std::string& display_name);

}  // namespace murmlet::testing
