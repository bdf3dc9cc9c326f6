// murmlet-cli's `agents` commands run as a program under a temporary HOME, without the
// application.
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::read_file;
using testing::TempDir;

struct CliAgentsSandbox {
  TempDir home;
  TempDir data;
  TempDir config;
  TempDir programs;
  const fs::path tool = fs::canonical(MURMLET_CLI_BINARY);
  // The tool's own data folder does not move with MURMLET_DATA_DIR.
  const fs::path marker = home / "Library" / "Application Support" / "Murmlet" / "agent-integration.json";
  const fs::path link = home / ".local" / "bin" / "murmlet-cli";

  ProgramRun run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), MURMLET_CLI_BINARY);
    return testing::run_program(MURMLET_CLI_BINARY, arguments,
                                {{"HOME", home.path().string()},
                                 {"MURMLET_DATA_DIR", data.path().string()},
                                 {"XDG_CONFIG_HOME", config.path().string()},
                                 {"PATH", programs.path().string()},
                                 {"DISPLAY", ""},
                                 {"WAYLAND_DISPLAY", ""}});
  }
};

std::string printed_row(std::string_view target, std::string_view state, std::string_view detail, bool last) {
  return "  {\n    \"target\": \"" + std::string(target) + "\",\n    \"state\": \"" + std::string(state) +
         "\",\n    \"detail\": \"" + std::string(detail) + "\"\n  }" + (last ? "\n" : ",\n");
}

TEST(CliAgents, InstallStatusAndRemovePrintTheirRowsInOrder) {
  CliAgentsSandbox sandbox;
  fs::create_directories(sandbox.home / ".cursor");
  const std::string cursor = (sandbox.home / ".cursor" / "mcp.json").string();

  ProgramRun status = sandbox.run({"agents", "status"});
  EXPECT_EQ(status.exit_status, 0) << status.standard_error;
  EXPECT_EQ(status.standard_output, "[\n" + printed_row("PATH", "absent", sandbox.link.string(), false) +
                                        printed_row("Cursor", "absent", cursor, true) + "]\n");
  EXPECT_FALSE(fs::exists(sandbox.marker));

  ProgramRun install = sandbox.run({"agents", "install"});
  EXPECT_EQ(install.exit_status, 0) << install.standard_error;
  EXPECT_EQ(install.standard_output, "[\n" + printed_row("PATH", "added", sandbox.link.string(), false) +
                                         printed_row("Cursor", "added", cursor, true) + "]\n");
  EXPECT_EQ(install.standard_error, "");
  EXPECT_EQ(fs::read_symlink(sandbox.link), sandbox.tool);
  EXPECT_EQ(read_file(sandbox.marker), "{\n  \"cli\": \"" + sandbox.tool.string() + "\",\n  \"removed\": false\n}");
  EXPECT_FALSE(fs::exists(sandbox.data / "agent-integration.json"));

  // The ensure pass finds this tool in the marker and does nothing.
  ProgramRun ensure = sandbox.run({"agents", "ensure"});
  EXPECT_EQ(ensure.exit_status, 0);
  EXPECT_EQ(ensure.standard_output, "[]\n");

  ProgramRun remove = sandbox.run({"agents", "remove", "--no-launch"});
  EXPECT_EQ(remove.exit_status, 0) << remove.standard_error;
  EXPECT_EQ(remove.standard_output, "[\n" + printed_row("PATH", "removed", sandbox.link.string(), false) +
                                        printed_row("Cursor", "removed", cursor, true) + "]\n");
  EXPECT_EQ(read_file(sandbox.marker), "{\n  \"cli\": \"" + sandbox.tool.string() + "\",\n  \"removed\": true\n}");
  // After the user's removal the ensure pass keeps away.
  EXPECT_EQ(sandbox.run({"agents", "ensure"}).standard_output, "[]\n");

  // Uninstall removes, then forgets the removal, so that the next ensure installs again.
  ProgramRun uninstall = sandbox.run({"agents", "uninstall"});
  EXPECT_EQ(uninstall.exit_status, 0);
  EXPECT_FALSE(fs::exists(sandbox.marker));
  ProgramRun again = sandbox.run({"agents", "ensure"});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.standard_output, "[\n" + printed_row("PATH", "added", sandbox.link.string(), false) +
                                       printed_row("Cursor", "added", cursor, true) + "]\n");
}

TEST(CliAgents, AFailedTargetEndsWithExitOneAfterTheRows) {
  CliAgentsSandbox sandbox;
  // A folder where Cursor's file belongs cannot be read as one.
  fs::create_directories(sandbox.home / ".cursor" / "mcp.json");
  ProgramRun run = sandbox.run({"agents", "install"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.standard_output.find("\"state\": \"failed\""), std::string::npos);
  EXPECT_TRUE(run.standard_output.ends_with("]\n"));
  EXPECT_EQ(run.standard_error, "error: Some targets could not be updated; see `detail`.\n");
}

TEST(CliAgents, AnotherWordIsAUsageError) {
  CliAgentsSandbox sandbox;
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"agents", "list"}, {"agents", "status", "now"}, {"agents", "Install"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProgramRun run = sandbox.run(arguments);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, "error: Use `agents status|install|remove`.\nRun `murmlet-cli help` for usage.\n");
  }
  EXPECT_EQ(testing::names_in(sandbox.home.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace murmlet
