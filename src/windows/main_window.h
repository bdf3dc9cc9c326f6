#pragma once
// The main window: the one window labelled `main`, showing the embedded front end on one of its
// pages. It is built on demand, by the first show_main_window, and lives until the process ends
// (a close only hides it), so every later call brings the same window forward.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Murmlet";
inline constexpr double kMainWindowWidth = 1220;
inline constexpr double kMainWindowHeight = 860;
inline constexpr double kMainWindowMinWidth = 740;
inline constexpr double kMainWindowMinHeight = 540;

// The address of the front end for `page`, relative to the application's origin: the pages
// setup, report, meetings, shortcuts, appearance and microphone (byte for byte) have their own;
// any other page, dictation included, is "index.html".
std::string_view main_window_address(std::string_view page);

// Un-minimises, shows and focuses the main window when it exists (its page stays as it is), or
// builds it on the address of `page`. The first failing step's text is returned. It waits for
// the main thread: call it on the blocking pool, never on the main thread.
Result<void> show_main_window(const shell::App& app, std::string_view page);

// The blocking task of the tray's "Open Murmlet": show_main_window on the dictation page; a
// failure becomes the application message of `runtime`.
void open_dictation_page(const shell::App& app, Runtime& runtime);

// The single-instance service's callback for a second launch: brings the main window forward on
// the blocking pool and returns at once. The launch's arguments and folder are not used.
void on_second_launch(const shell::App& app, std::vector<std::string> arguments, std::filesystem::path working_folder);

}  // namespace murmlet
