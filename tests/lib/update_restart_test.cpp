// The restart into an installed update, for real: a child of this test program runs the
// application's final exit and then starts the installed program in its own place.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "lib/application_run.h"
#include "platform/process.h"
#include "setup/update_package.h"
#include "support/child_routines.h"
#include "support/program_run.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// The argument is the folder of the run. The child notes its pid, leaves a session marker as a
// running application does, asks for the restart and lets its shell make the final exit.
MURMLET_CHILD_ROUTINE(update_restart_execs_the_installed_program) {
  if (argc < 1) return 2;
  const fs::path folder = argv[0];
  testing::write_file(folder / "child.pid", std::to_string(platform::current_process_id()));
  const fs::path marker = session_marker_path().value();
  testing::write_file(marker, "{}");
  {
    testing::RunningShell shell({}, handle_run_event);
    request_update_restart(shell.app(), folder / "murmlet" / "Murmlet");
    if (shell.wait_for_exit() != kUpdateRestartExitCode) return 3;
  }
  restart_into_update_if_requested({"Murmlet", "--startup", "two words"});
  return 4;  // only when the installed program could not be started
}

TEST(UpdateRestart, TheInstalledProgramTakesOverTheProcessAfterTheFinalExit) {
  testing::TempDir temp;
  const fs::path data = temp / "data";
  // The installed program notes its pid, its arguments and whether the marker was still there.
  const fs::path program = temp / "murmlet" / "Murmlet";
  testing::write_file(program,
                      "#!/bin/sh\n"
                      "echo $$ > \"" +
                          (temp / "exec.pid").string() +
                          "\"\n"
                          "printf '%s\\n' \"$@\" > \"" +
                          (temp / "exec.args").string() +
                          "\"\n"
                          "if [ -e \"" +
                          (data / "crash" / "session.json").string() +
                          "\" ]; then echo present; "
                          "else echo gone; fi > \"" +
                          (temp / "exec.marker").string() + "\"\n");
  fs::permissions(program, fs::perms(0755));

  testing::ProgramRun run = testing::run_program(
      testing::test_binary_path(),
      {testing::test_binary_path(), "--child=update_restart_execs_the_installed_program", temp.path().string()},
      {{"MURMLET_DATA_DIR", data.string()}});
  ASSERT_EQ(run.exit_status, 0) << run.standard_output << run.standard_error;
  EXPECT_EQ(testing::read_file(temp / "exec.pid"), testing::read_file(temp / "child.pid") + "\n");
  EXPECT_EQ(testing::read_file(temp / "exec.args"), "--startup\ntwo words\n");
  EXPECT_EQ(testing::read_file(temp / "exec.marker"), "gone\n");
  EXPECT_FALSE(fs::exists(data / "crash" / "session.json"));
}

}  // namespace
}  // namespace murmlet
