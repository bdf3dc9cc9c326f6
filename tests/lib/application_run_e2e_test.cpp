/*
 * Starts the built program as a process of its own, ends it with a signal, and judges the ending
 * by exit status, output and the session marker file. The sandbox gives the program a private home
 * and data folder, so the marker planted there is the one its exit can remove.
 */
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "base/threads.h"
#include "lib/application_run.h"
#include "shell/async_runtime.h"
#include "shell/web_assets.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The real program, as the crash monitor will see it.
struct ProgramSandbox {
  TempDir home;
  TempDir data;

  testing::RunningProgram start() const {
    return testing::start_program(MURMLET_BINARY, {MURMLET_BINARY},
                                  {{"HOME", home.path().string()},
                                   {"MURMLET_DATA_DIR", data.path().string()},
                                   {"DISPLAY", ""},
                                   {"WAYLAND_DISPLAY", ""}});
  }
};

TEST(ApplicationRun, TerminationIsACleanExitAndAKillIsNot) {
  ProgramSandbox sandbox;
  const auto marker = sandbox.data / "crash" / "session.json";
  for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal);
    // Planted anew for each signal, because a clean exit in the round before has removed it.
    testing::write_file(marker, "{}");
    testing::RunningProgram program = sandbox.start();
    // Until the program has its handler in place, SIGTERM would simply kill it and no exit code of
    // its own would run.
    ASSERT_TRUE(program.wait_until_catching(SIGTERM, testing::kProcessWaitBound));
    program.send(signal);
    auto run = program.wait_for_exit(testing::kProcessWaitBound);
    ASSERT_TRUE(run.has_value());
    if (signal == SIGKILL) {
      // SIGKILL cannot be caught, so no clean-up runs and the marker stays; -1 is how such a run
      // is reported here.
      EXPECT_EQ(run->exit_status, -1);
      EXPECT_TRUE(std::filesystem::exists(marker));
    } else {
      EXPECT_EQ(run->exit_status, 0);
      EXPECT_EQ(run->standard_output + run->standard_error, "");
      EXPECT_FALSE(std::filesystem::exists(marker));
    }
  }
}

}  // namespace
}  // namespace murmlet
