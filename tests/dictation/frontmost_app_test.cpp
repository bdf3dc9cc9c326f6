/*
 * Checks which application is remembered as the last one in front other than this process. A child
 * process swaps in a fake workspace and activation watcher and plays activations by calling the
 * captured callback; the parent looks at its exit status, where each nonzero value marks a
 * different failed step.
 */
#include "dictation/frontmost_app.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/activation_watch.h"
#include "platform/workspace.h"
#include "support/child_routines.h"
#include "support/program_run.h"

namespace murmlet {
namespace {

// In a process of its own: the observer starts once per process.
MURMLET_CHILD_ROUTINE(frontmost_observer) {
  std::function<void()> activation;
  int looks = 0;
  int watches = 0;
  pid_t front = 4242;
  platform::Workspace workspace = platform::workspace();
  workspace.frontmost_pid = [&]() -> std::optional<pid_t> {
    ++looks;
    return front;
  };
  platform::workspace_slot().replace(workspace);
  platform::activation_watcher_slot().replace([&](std::function<void()> on_activation) -> Result<void> {
    ++watches;
    activation = std::move(on_activation);
    return ok();
  });
  if (last_frontmost_other_app()) return 10;
  start_frontmost_app_observer();
  start_frontmost_app_observer();
  // The second start adds neither a look nor a watch, and the first one records 4242 before any
  // activation has come.
  if (looks != 1 || watches != 1 || last_frontmost_other_app() != 4242) return 11;
  front = ::getpid();  // Murmlet itself in front: the paste target stays
  activation();
  if (last_frontmost_other_app() != 4242) return 12;
  front = 777;
  activation();
  // Three looks: one at the start and one for each of the two activations.
  if (last_frontmost_other_app() != 777 || looks != 3) return 13;
  return 0;
}

TEST(FrontmostApp, StartsOnceAndRemembersOnlyOtherApplications) {
  testing::ProgramRun run =
      testing::run_program(testing::test_binary_path(), {testing::test_binary_path(), "--child=frontmost_observer"});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
}

TEST(FrontmostApp, HasNothingToWatchWithoutADisplay) {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') GTEST_SKIP() << "a display is present";
  EXPECT_FALSE(platform::x11_activation_watcher()([] {}).has_value());
}

}  // namespace
}  // namespace murmlet
