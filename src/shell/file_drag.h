#pragma once
// A drag of one file out of a window, as a file manager starts one: the file under the pointer
// goes with the mouse button that is held, offered for copying or linking to other applications
// (never to this one's own windows), carrying its address (`text/uri-list`) and its path
// (`text/plain`), shown as the application's icon at 64 × 64 points. How the drag ends is
// written to standard error: the drop target's answer is not the program's to act on.
//
// The desktop backend starts the drag; the headless one has no pointer to drag with. Tests put
// a drag source of their own in place of the backend's.

#include <filesystem>
#include <functional>

#include "base/process_slot.h"
#include "base/result.h"
#include "shell/windows.h"

namespace murmlet::shell {

struct FileDrag {
  std::filesystem::path path;  // absolute
  bool is_folder = false;
};

struct DragSource {
  // Starts the drag from `window` and returns once the toolkit has taken it over.
  std::function<Result<void>(const Window& window, const FileDrag& drag)> begin;
};

// Empty (the default): the backend's drag.
ProcessSlot<DragSource>& drag_source_slot();

// Main thread only. Fails with "The application is unavailable." without a desktop backend,
// "Cannot read the Murmlet icon.", "Cannot find the Murmlet app." (a path without an address)
// or "The system could not start the drag. Try again.".
Result<void> begin_file_drag(const Window& window, const FileDrag& drag);

}  // namespace murmlet::shell
