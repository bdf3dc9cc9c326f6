#pragma once
// The cursor status window: a 48-point square labelled `cursor` that follows the mouse pointer
// while a dictation runs and shows its status. It never takes the focus and lets every mouse
// event through. It is placed in physical pixels of the monitor under the pointer.
//
// Every close request spends a generation (a show starts with one); the follow task and a
// delayed close act only while the generation they started with is still current.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/displays.h"
#include "shell/app.h"
#include "shell/windows.h"

namespace murmlet {

inline constexpr std::string_view kCursorWindowLabel = "cursor";
inline constexpr std::string_view kCursorWindowUrl = "index.html?view=cursor";
inline constexpr double kCursorWindowPoints = 48;
inline constexpr Duration kCursorFollowPeriod = std::chrono::milliseconds(33);
inline constexpr Duration kCursorCloseDelay = std::chrono::milliseconds(650);

std::atomic<std::uint64_t>& cursor_window_generation();

// Closes any cursor window, builds a new one next to the pointer, brings it to the front
// without the focus and starts its follow task. The shell's text of the first failure; a window
// already built then stays, without a follow task.
Result<void> show_cursor_window(const shell::App& app);

// Ends the current generation and destroys the window `cursor` when it exists.
void hide_cursor_window(const shell::App& app);

// Closes the window 650 ms later unless it was shown again or closed in between.
void schedule_cursor_window_hide(const shell::App& app);

// The top-left corner, in pixels, for a window next to the pointer: 9 and 10 points right of and
// below it, kept with its whole square inside the work area of the monitor under the pointer.
// None when no monitor holds the pointer.
std::optional<shell::PhysicalPosition> cursor_window_placement(const std::vector<platform::ScreenMonitor>& monitors,
                                                               platform::PointerPixels pointer);

// cursor_window_placement with the pointer and monitors as they are now; none when either
// cannot be read.
std::optional<shell::PhysicalPosition> cursor_window_position();

}  // namespace murmlet
