/*
 * Starts the built program with different command lines and checks which role the process takes:
 * one of the workers, the login item registration or the application. Runs that end by themselves
 * go through the sandbox, which collects status and output. The application has to be started in
 * the background, waited for until it catches SIGTERM, and then ended by that signal. Exit status,
 * both output streams and the files left in the temporary folders are the evidence.
 */
#include <csignal>
#include <gtest/gtest.h>
#include <optional>

#include "base/text_utf8.h"
#include "diarization/worker.h"
#include "lib/entry.h"
#include "recognition/granite_worker.h"
#include "shell/login_item.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::ProgramRun;
using testing::TempDir;

// Every run gets a fresh HOME and data folder, so nothing can touch the real ones.
struct EntrySandbox {
  TempDir home;
  TempDir data;

  // Argument 0 is given apart from the file that is executed, so a test can put a flag in the
  // place of the program name. The configuration folder is redirected as well, because an
  // inherited XDG_CONFIG_HOME would otherwise win over the temporary HOME.
  ProgramRun run(std::vector<std::string> arguments, std::string argument0 = MURMLET_BINARY) const {
    arguments.insert(arguments.begin(), std::move(argument0));
    return testing::run_program(MURMLET_BINARY, arguments,
                                {{"HOME", home.path().string()},
                                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                                 {"MURMLET_DATA_DIR", data.path().string()},
                                 {"DISPLAY", ""},
                                 {"WAYLAND_DISPLAY", ""}});
  }
};

// One launch and how it must end. The text is optional because an empty string is itself an
// expectation: it demands silence on standard error.
struct WorkerCase {
  std::vector<std::string> arguments;
  int exit_status;
  std::optional<std::string> standard_error;  // unchecked when absent
};

// Covers absent, malformed and surplus arguments for each worker flag. The statuses differ by
// worker, 1, 2 or 70, so they also show which worker took the process.
TEST(ProcessEntry, WorkerFlagsClaimTheProcessWithTheirStatus) {
  const std::string usage = "Diarization worker requires models, audio and output paths.\n";
  const WorkerCase cases[] = {
      // Started without an owner in its environment.
      {{"--granite-worker"}, 1, "Missing Granite worker owner.\n"},
      {{"--granite-worker", "x"}, 1, "Unexpected Granite worker arguments.\n"},
      {{"--granite-worker", " "}, 1, "Unexpected Granite worker arguments.\n"},
      {{"--recognition-worker"}, 70, ""},
      {{"--recognition-worker", "\xff\xfe"}, 70, ""},
      {{"--recognition-worker", "127.0.0.1:9", "extra"}, 70, ""},
      {{"--diarization-worker"}, 2, usage},
      {{"--diarization-worker", "models", "audio.wav"}, 2, usage},
      {{"--diarization-worker", "models", "audio.wav", "out.json", "extra"}, 2, usage},
      {{"--punctuation-worker"}, 1, ""},
      {{"--punctuation-worker", "127.0.0.1:9", "extra"}, 1, ""},
      {{"--punctuation-worker", "127.0.0.1:9"}, 1, std::nullopt},
      // A worker flag claims the process before --register-startup is looked at.
      {{"--granite-worker", "--register-startup"}, 1, "Unexpected Granite worker arguments.\n"},
  };
  EntrySandbox sandbox;
  for (const WorkerCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ProgramRun run = sandbox.run(c.arguments);
    EXPECT_EQ(run.exit_status, c.exit_status);
    // Standard output stays empty in every case; what a worker has to say goes to standard error.
    EXPECT_EQ(run.standard_output, "");
    if (c.standard_error) {
      EXPECT_EQ(run.standard_error, *c.standard_error);
    }
  }
}

TEST(ProcessEntry, DiarizationFailureWritesTheErrorFileBesideTheOutput) {
  EntrySandbox sandbox;
  TempDir work;
  // The expected text comes from running the same worker function here on the same absent paths,
  // so the test does not fix the wording of the failure.
  const std::string expected_text =
      diarization_error_text(run_diarization_worker(work / "models", work / "audio.wav").error().message);
  // One name with an extension and one without. For "out.json" the part before the dot gives
  // "out.error"; in "result" find returns npos, so substr keeps the whole name and gives
  // "result.error".
  for (std::string output : {"out.json", "result"}) {
    SCOPED_TRACE(output);
    ProgramRun run = sandbox.run(
        {"--diarization-worker", (work / "models").string(), (work / "audio.wav").string(), (work / output).string()});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.standard_output + run.standard_error, "");
    EXPECT_FALSE(std::filesystem::exists(work / output));
    EXPECT_EQ(testing::read_file(work / (output.substr(0, output.find('.')) + ".error")), expected_text);
  }

  // An error file that cannot be written changes nothing about the status.
  ProgramRun run = sandbox.run({"--diarization-worker", (work / "models").string(), (work / "audio.wav").string(),
                                (work / "missing" / "out.json").string()});
  EXPECT_EQ(run.exit_status, 1);
  // The failing run must not create the folder just to place its error file there.
  EXPECT_FALSE(std::filesystem::exists(work / "missing"));
}

TEST(ProcessEntry, RegisterStartupAnywhereWritesTheLoginItemAndEndsTheRunSilently) {
  // The login item has to name the resolved path of the executable, whatever argument 0 says. The
  // third launch, whose argument 0 is the flag itself, depends on that.
  const std::string executable = std::filesystem::canonical(MURMLET_BINARY).string();
  const std::string expected = render_login_item_plist(executable, BundleAssociation::Included, kLoginItemLabel);
  const std::pair<std::vector<std::string>, std::string> launches[] = {
      {{"--startup", "--register-startup"}, MURMLET_BINARY},
      {{"--register-startup"}, MURMLET_BINARY},
      {{}, "--register-startup"},  // argument 0 counts too
  };
  for (const auto& [arguments, argument0] : launches) {
    SCOPED_TRACE(argument0 + " " + ::testing::PrintToString(arguments));
    // A new sandbox for each launch, since files written by the previous one would let a launch
    // that writes nothing pass.
    EntrySandbox sandbox;
    ProgramRun run = sandbox.run(arguments, argument0);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_output + run.standard_error, "");
    // Both the launch agent and the autostart entry are expected from a single run, whatever the
    // platform.
    EXPECT_EQ(testing::read_file(sandbox.home / "Library/LaunchAgents/studio.hollowmere.murmlet.plist"), expected);
    EXPECT_TRUE(std::filesystem::exists(sandbox.home / ".config/autostart/studio.hollowmere.murmlet.desktop"));
  }

  // A registration that cannot be written ends with status 1, silently as well.
  EntrySandbox sandbox;
  // A plain file named Library makes it impossible to create the folders below it, so the
  // registration fails.
  testing::write_file(sandbox.home / "Library", "a file where the folder belongs");
  ProgramRun run = sandbox.run({"--register-startup"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.standard_output + run.standard_error, "");
}

// Besides the ordinary launches this tries two near misses: a worker flag with a trailing space,
// and a worker flag behind another argument. Neither may claim the process.
TEST(ProcessEntry, WithoutAWorkerFlagTheProcessBecomesTheApplication) {
  EntrySandbox sandbox;
  // The configuration is built (a fault there would end with status 101) and the application
  // runs until it is asked to end; a termination is a quit, which exits with status 0.
  for (std::vector<std::string> arguments :
       std::vector<std::vector<std::string>>{{}, {"--startup"}, {"--granite-worker "}, {"x", "--recognition-worker"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    arguments.insert(arguments.begin(), MURMLET_BINARY);
    testing::RunningProgram program = testing::start_program(MURMLET_BINARY, arguments,
                                                             {{"HOME", sandbox.home.path().string()},
                                                              {"MURMLET_DATA_DIR", sandbox.data.path().string()},
                                                              {"DISPLAY", ""},
                                                              {"WAYLAND_DISPLAY", ""}});
    // Reaching this point tells the application from a worker or a registration, which would have
    // ended without catching the signal.
    ASSERT_TRUE(program.wait_until_catching(SIGTERM, testing::kProcessWaitBound));
    program.send(SIGTERM);
    std::optional<ProgramRun> run = program.wait_for_exit(testing::kProcessWaitBound);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_status, 0);
    EXPECT_EQ(run->standard_output + run->standard_error, "");
  }
}

}  // namespace
}  // namespace murmlet
