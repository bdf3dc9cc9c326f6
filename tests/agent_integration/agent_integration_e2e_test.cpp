/*
 * Starts the real application in a temporary home and checks what its start-up pass leaves on disk
 * and in the log. ApplicationSandbox holds the folders and the two placed programs. Its
 * run_until_events starts the application with an environment that points into those folders,
 * polls the log for agent-integration events, then sends SIGTERM and expects a clean exit. The log
 * is kept between runs, so the count passed in is cumulative: 1 for the first start, 2 for the
 * second. The second start depends on the marker written by the first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "agent_integration/agent_integration.h"
#include "support/agent_row_printer.h"
#include "support/eventually.h"
#include "support/home_guard.h"
#include "support/placed_program.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::marker_text;
using testing::read_file;
using testing::TempDir;

// ---- The application's start-up pass -------------------------------------------------------

struct ApplicationSandbox {
  TempDir home;
  TempDir data;
  TempDir config;
  TempDir programs;
  // The application and the tool beside it as installed: started from the build tree, the
  // application's pass would do nothing.
  TempDir installed;
  // Members are initialised in declaration order, so `installed` has to stay above the two paths
  // that are built from it.
  const fs::path application = testing::place_program(fs::canonical(MURMLET_BINARY), installed.path());
  const fs::path tool = testing::place_program(fs::canonical(MURMLET_CLI_BINARY), installed.path());

  ApplicationSandbox() { testing::require_not_account_home(home.path()); }

  std::vector<std::string> event_lines() const {
    std::vector<std::string> lines;
    const fs::path log = data / "diagnostics" / "recognition.jsonl";
    // Polling begins before the application has logged anything, so a missing log counts as no
    // events.
    if (!fs::exists(log)) return lines;
    std::string text = read_file(log);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      if (line.find("\"event\":\"agent-integration\"") != std::string::npos) lines.push_back(line);
      // A last line without a newline is taken whole, and moving `start` to the end of the text
      // ends the loop.
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  // Runs the application until its pass has logged `events` events, then ends it.
  void run_until_events(std::size_t events) const {
    testing::RunningProgram program = testing::start_program(application, {application.string()},
                                                             {{"HOME", home.path().string()},
                                                              {"MURMLET_DATA_DIR", data.path().string()},
                                                              {"XDG_CONFIG_HOME", config.path().string()},
                                                              {"PATH", programs.path().string()},
                                                              {"DISPLAY", ""},
                                                              {"WAYLAND_DISPLAY", ""}});
    // The result of the wait is not looked at here: the count compared at the end catches a wait
    // that ran out as well as an event too many.
    testing::eventually([&] { return event_lines().size() >= events; }, testing::kProcessWaitBound);
    program.send(SIGTERM);
    auto ended = program.wait_for_exit(testing::kProcessWaitBound);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
    ASSERT_EQ(event_lines().size(), events);
  }
};

TEST(ApplicationAgentPass, InstallsTheToolBesideItOnceAndLogsTheRows) {
  ApplicationSandbox sandbox;
  const fs::path& tool = sandbox.tool;
  // This folder makes Cursor a target of the pass, which then writes mcp.json into it.
  fs::create_directories(sandbox.home / ".cursor");
  const fs::path link = sandbox.home / ".local" / "bin" / "murmlet-cli";

  sandbox.run_until_events(1);
  EXPECT_EQ(fs::read_symlink(link), tool);
  EXPECT_TRUE(fs::exists(sandbox.home / ".cursor" / "mcp.json"));
  const std::string marker = read_file(sandbox.data / kAgentMarkerName);
  EXPECT_EQ(marker, marker_text(tool, false));
  // The summary "PATH=added Cursor=added" is not a model id, which the log does not keep.
  EXPECT_NE(sandbox.event_lines()[0].find("\"model\":\"invalid-model-id\""), std::string::npos);
  EXPECT_NE(sandbox.event_lines()[0].find("\"session\":0"), std::string::npos);

  // The second start finds its own path in the marker and changes nothing, not even a link the
  // user took away.
  fs::remove(link);
  fs::remove(sandbox.home / ".cursor" / "mcp.json");
  sandbox.run_until_events(2);
  // symlink_status does not follow the link, so a link that leads nowhere would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(sandbox.home / ".cursor" / "mcp.json"));
  EXPECT_EQ(read_file(sandbox.data / kAgentMarkerName), marker);
  // A pass that changed nothing has no rows, and the summary of no rows is the empty string.
  EXPECT_NE(sandbox.event_lines()[1].find("\"model\":\"\""), std::string::npos);
}

}  // namespace
}  // namespace murmlet
