/*
 * Checks what the permission helper drags and when a drag may begin. The first test builds real
 * folders and links and asks dragged_application which path it picks for an executable. The others
 * run permission_drag on the main thread of a shell, with a fake display that says whether the
 * left button is held. A recording drag source can be put in the shell's drag source slot, so a
 * test sees what was handed over without a real desktop.
 */
#include "setup/permission_drag.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process_slot.h"
#include "platform/process.h"
#include "setup/permission_status.h"
#include "shell/file_drag.h"
#include "shell/windows.h"
#include "support/fake_desktop.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::TempDir;

TEST(PermissionDrag, DragsTheNearestAppFolderHoldingTheExecutable) {
  TempDir folder;
  const std::filesystem::path app = folder / "Murmlet.app";
  const std::filesystem::path inside = app / "Contents" / "MacOS" / "Murmlet";
  testing::write_file(inside, "program");
  testing::write_file(folder / "Outer.app" / "Inner.app" / "Contents" / "Murmlet", "program");
  testing::write_file(folder / "bin" / "murmlet", "program");
  // This link leads from outside into an app folder, while the next only gives a plain folder a
  // name ending in .app. Together they show that the search must use the resolved path and not the
  // path as written.
  std::filesystem::create_symlink(inside, folder / "bin" / "linked-into-app");
  std::filesystem::create_symlink(folder / "bin", folder / "Linked.app");

  struct Case {
    std::string name;
    std::filesystem::path executable;
    std::filesystem::path dragged;
    bool is_folder;
  };
  // Linked.app/murmlet resolves to bin/murmlet, which has no app folder above it, so the file
  // itself is dragged. The expected paths are built from the temporary folder's path, so that path
  // must hold no links of its own.
  const std::vector<Case> cases = {
      {"inside Murmlet.app", inside, app, true},
      {"the nearest of two app folders", folder / "Outer.app" / "Inner.app" / "Contents" / "Murmlet",
       folder / "Outer.app" / "Inner.app", true},
      {"outside any app folder: the executable itself", folder / "bin" / "murmlet", folder / "bin" / "murmlet", false},
      {"a link resolved into an app folder", folder / "bin" / "linked-into-app", app, true},
      {"an app folder only by a link's name", folder / "Linked.app" / "murmlet", folder / "bin" / "murmlet", false},
      {"a path with dots resolved first", folder / "bin" / ".." / "Murmlet.app" / "Contents" / "MacOS" / "Murmlet", app,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<shell::FileDrag> drag = dragged_application(c.executable);
    ASSERT_TRUE(drag) << drag.error().message;
    EXPECT_EQ(drag->path, c.dragged);
    EXPECT_EQ(drag->is_folder, c.is_folder);
  }

  // The file does not exist, so an .app folder in its written path is not enough.
  Result<shell::FileDrag> missing = dragged_application(folder / "Gone.app" / "murmlet");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Cannot find the Murmlet app.");
}

// A drag source that keeps what it was asked to drag, in place of the toolkit's.
struct RecordingDragSource {
  // Held by shared pointers because the installed function keeps its own copies, so the list and
  // its lock stay valid for as long as that function does.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<shell::FileDrag>> drags = std::make_shared<std::vector<shell::FileDrag>>();
  // Must stay after the two pointers: its initialiser calls source(), which copies them, and
  // members are initialised in the order they are declared.
  ScopedSlotValue<shell::DragSource> installed{shell::drag_source_slot(), source()};

  shell::DragSource source() {
    return shell::DragSource{.begin = [mutex = mutex, drags = drags](const shell::Window& window,
                                                                     const shell::FileDrag& drag) -> Result<void> {
      EXPECT_EQ(window.label, kPermissionHelperLabel);
      std::scoped_lock hold(*mutex);
      drags->push_back(drag);
      return ok();
    }};
  }
  std::vector<shell::FileDrag> seen() const {
    // The list is copied under the lock, so the caller can read it without holding the mutex.
    std::scoped_lock hold(*mutex);
    return *drags;
  }
};

Result<void> drag_on_main(const shell::App& app, std::string label) {
  // The task captures its own copies of the application handle and the label, so it refers to no
  // local of this function.
  return shell::run_result_on_main(app, [app, label] { return permission_drag(app, label); });
}

TEST(PermissionDrag, StartsOnlyFromTheHelperWhileTheButtonIsHeld) {
  testing::RunningShell shell;
  testing::FakeDisplays displays;
  RecordingDragSource source;
  ASSERT_TRUE(shell::create_window(shell.app(), shell::WindowOptions{.label = "main", .url = "index.html"}));

  // The button is held for the first two refusals, so neither is due to it: the first comes from
  // the wrong label, the second from the absent helper window.
  displays.set_left_button(true);
  Result<void> from_main = drag_on_main(shell.app(), "main");
  ASSERT_FALSE(from_main);
  EXPECT_EQ(from_main.error().message, "Drag the icon from the Murmlet helper.");

  Result<void> no_helper = drag_on_main(shell.app(), std::string(kPermissionHelperLabel));
  ASSERT_FALSE(no_helper);
  EXPECT_EQ(no_helper.error().message, "The helper window is not ready.");

  ASSERT_TRUE(shell::create_window(shell.app(), shell::WindowOptions{.label = std::string(kPermissionHelperLabel),
                                                                     .url = "index.html?view=permission"}));
  // With the label right and the window open, the button is the only condition left unmet.
  displays.set_left_button(false);
  Result<void> released = drag_on_main(shell.app(), std::string(kPermissionHelperLabel));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, "Hold the icon and drag it into the list.");
  EXPECT_TRUE(source.seen().empty()) << "a refused drag reached the drag source";

  displays.set_left_button(true);
  Result<void> held = drag_on_main(shell.app(), std::string(kPermissionHelperLabel));
  ASSERT_TRUE(held) << held.error().message;
  // The test program lies in no app folder: the executable itself is dragged.
  ASSERT_EQ(source.seen().size(), 1u);
  // dragged_application resolves links, so the expected path has to be resolved as well.
  EXPECT_EQ(source.seen().front().path, std::filesystem::canonical(platform::current_executable_path().value()));
  EXPECT_FALSE(source.seen().front().is_folder);
}

// Label, window and button are the same as in the drag that succeeds above. The difference is that
// no recording source is installed, so the refusal comes from the shell having nothing to start a
// drag with.
TEST(PermissionDrag, TheHeadlessShellHasNoDragToStart) {
  testing::RunningShell shell;
  testing::FakeDisplays displays;
  displays.set_left_button(true);
  ASSERT_TRUE(shell::create_window(shell.app(), shell::WindowOptions{.label = std::string(kPermissionHelperLabel),
                                                                     .url = "index.html?view=permission"}));
  Result<void> drag = drag_on_main(shell.app(), std::string(kPermissionHelperLabel));
  ASSERT_FALSE(drag);
  EXPECT_EQ(drag.error().message, "The application is unavailable.");
}

}  // namespace
}  // namespace murmlet
