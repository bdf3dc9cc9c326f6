#pragma once
// The drag of Murmlet itself out of the permission helper window into a list of the system's
// privacy settings, which accept an application dropped onto them. The front end calls
// `permission_drag` when the mouse is pressed on the helper's icon; the drag then goes on under
// the toolkit's control while the button stays held.

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "shell/app.h"
#include "shell/file_drag.h"

namespace murmlet {

// What is dragged for the executable at `executable`: the nearest folder named "….app" that
// holds it, after resolving the path to its canonical form; else the executable file itself.
// "Cannot find the Murmlet app." when the path cannot be resolved.
Result<shell::FileDrag> dragged_application(const std::filesystem::path& executable);

// The command `permission_drag`, on the main thread: only from the window `permission-helper`
// ("Drag the icon from the Murmlet helper."), only while the left mouse button is held ("Hold
// the icon and drag it into the list."), dragging this process's application.
Result<void> permission_drag(const shell::App& app, std::string_view window_label);

}  // namespace murmlet
