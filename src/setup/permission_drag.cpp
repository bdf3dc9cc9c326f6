/*
 * Works out what the helper window's icon stands for and starts its drag. The command accepts one
 * window label, resolves the running executable to its application folder or to the bare file, and
 * hands over to the toolkit once the window exists and the left button is down.
 */
#include "setup/permission_drag.h"

#include <system_error>

#include "platform/displays.h"
#include "platform/process.h"
#include "setup/permission_status.h"
#include "shell/windows.h"

namespace murmlet {

namespace {
constexpr std::string_view kAppNotFoundMessage = "Cannot find the Murmlet app.";
}

Result<shell::FileDrag> dragged_application(const std::filesystem::path& executable) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(executable, error);
  if (error) return fail(std::string(kAppNotFoundMessage));
  // Climbs outwards, so the nearest folder wins: from Murmlet.app/Contents/MacOS the loop passes
  // MacOS and Contents and stops at Murmlet.app. The root has no relative part, which ends the
  // climb.
  for (std::filesystem::path folder = resolved.parent_path(); folder.has_relative_path();
       folder = folder.parent_path()) {
    if (folder.extension() == ".app" && std::filesystem::is_directory(folder, error)) {
      return shell::FileDrag{.path = folder, .is_folder = true};
    }
  }
  return shell::FileDrag{.path = resolved, .is_folder = false};
}

Result<void> permission_drag(const shell::App& app, std::string_view window_label) {
  if (window_label != kPermissionHelperLabel) return fail("Drag the icon from the Murmlet helper.");
  auto executable = platform::current_executable_path();
  if (!executable) return fail(std::string(kAppNotFoundMessage));
  shell::FileDrag drag = MURMLET_TRY(dragged_application(*executable));
  std::optional<shell::Window> helper = shell::find_window(app, kPermissionHelperLabel);
  if (!helper) return fail("The helper window is not ready.");
  // A drag follows the button that started it; once released there is nothing left to drag.
  platform::DisplaySystem display = platform::display_system();
  // Where the platform supplies no button query, the button counts as released and no drag starts.
  if (!display.button_pressed || !display.button_pressed(platform::MouseButton::Left)) {
    return fail("Hold the icon and drag it into the list.");
  }
  return shell::begin_file_drag(*helper, drag);
}

}  // namespace murmlet
