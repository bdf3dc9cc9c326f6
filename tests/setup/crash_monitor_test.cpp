#include "setup/crash_monitor.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "base/fatal.h"
#include "json/json.h"
#include "support/child_routines.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Starts the crash monitor in the data folder argv[0] and ends the process after a fault, by
// abort or with the status in argv[1].
MURMLET_CHILD_ROUTINE(end_after_fault) {
  auto reports = start_crash_monitor(argv[0]);
  if (!reports) return 2;
  install_fault_evidence_hook((*reports)->crash_folder / "last-panic.json");
  const std::string how = argv[1];
  if (how == "abort") end_process_after_fault("failed to spawn thread");
  end_process_after_fault("unable to create thread with 8MiB stack: x", std::stoi(how));
}

TEST(CrashMonitor, AFaultThatEndsTheProcessLeavesEvidenceThatTheNextStartReports) {
  struct Case {
    std::string how;
    int exit_status;  // -1: ended by a signal
    std::string message;
  };
  const Case cases[] = {
      {"abort", -1, "failed to spawn thread\n"},
      {"101", 101, "unable to create thread with 8MiB stack: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    testing::TempDir data;
    testing::ProgramRun run =
        testing::run_program(testing::test_binary_path(),
                             {testing::test_binary_path(), "--child=end_after_fault", data.path().string(), c.how});
    EXPECT_EQ(run.exit_status, c.exit_status);
    EXPECT_EQ(run.standard_error, c.message);

    auto evidence =
        json::parse_document(testing::read_file(data / "crash" / "last-panic.json"), json::DuplicateKeys::Refuse);
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ((*evidence)["category"], "The application stopped after an unrecoverable error.");
    EXPECT_EQ((*evidence)["thread"], "main");

    auto next = start_crash_monitor(data.path());
    ASSERT_TRUE(next.has_value()) << next.error().message;
    auto pending = read_pending_crash(**next);
    ASSERT_TRUE(pending.has_value());
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ((*pending)->reason, "panic");
    EXPECT_EQ((*pending)->crash.summary, "The application stopped after an unrecoverable error.");
    EXPECT_FALSE(fs::exists(data / "crash" / "last-panic.json"));
  }
}

}  // namespace
}  // namespace murmlet
