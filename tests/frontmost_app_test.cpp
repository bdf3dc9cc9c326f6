/*
 * Checks that the observer of the application in front starts a single time, takes a first look
 * and then follows activations, passing over this process's own. A child process drives it through
 * a fake backend and reports by exit code, where 10 to 13 name the step that failed and 0 means
 * success. A separate case asks the X11 backend for its answers when there is no display.
 */
#include "frontmost_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/frontmost_app.h"
#include "support/child_routines.h"
#include "support/program_run.h"

namespace murmlet {
namespace {

// In a process of its own: the observer starts once per process.
MURMLET_CHILD_ROUTINE(frontmost_observer) {
  std::function<void(pid_t)> activation;
  int looks = 0;
  int watches = 0;
  platform::replace_frontmost_backend(platform::FrontmostBackend{
      .frontmost_pid = [&]() -> std::optional<pid_t> {
        ++looks;
        return 4242;
      },
      .watch_activations = [&](std::function<void(pid_t)> on_activation) -> Result<void> {
        ++watches;
        activation = std::move(on_activation);
        return ok();
      },
  });
  if (last_frontmost_other_app()) return 10;
  start_frontmost_app_observer();
  start_frontmost_app_observer();
  // The second start must neither look nor watch again, so both counters stay at 1; 4242 comes
  // from the first look, as no activation has been played yet.
  if (looks != 1 || watches != 1 || last_frontmost_other_app() != 4242) return 11;
  activation(::getpid());  // Murmlet itself in front: the paste target stays
  if (last_frontmost_other_app() != 4242) return 12;
  activation(777);
  if (last_frontmost_other_app() != 777) return 13;
  return 0;
}

TEST(FrontmostApp, StartsOnceAndRemembersOnlyOtherApplications) {
  testing::ProgramRun run =
      testing::run_program(testing::test_binary_path(), {testing::test_binary_path(), "--child=frontmost_observer"});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
}

TEST(FrontmostApp, HasNoApplicationInFrontWithoutADisplay) {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') GTEST_SKIP() << "a display is present";
  EXPECT_EQ(platform::x11_frontmost_backend().frontmost_pid(), std::nullopt);
  EXPECT_FALSE(platform::x11_frontmost_backend().watch_activations([](pid_t) {}).has_value());
}

}  // namespace
}  // namespace murmlet
