// murmlet-cli's `agents` commands run as a program under a temporary HOME, without the
// application.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/eventually.h"
#include "support/home_guard.h"
#include "support/placed_program.h"
#include "support/program_run.h"
#include "support/running_program.h"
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
  // The tool as installed: started from the build tree, its ensure pass would do nothing.
  TempDir installed;
  const fs::path tool = testing::place_program(fs::canonical(MURMLET_CLI_BINARY), installed.path());
  // The tool's own data folder does not move with MURMLET_DATA_DIR.
  const fs::path marker = home / "Library" / "Application Support" / "Murmlet" / "agent-integration.json";
  const fs::path link = home / ".local" / "bin" / "murmlet-cli";

  CliAgentsSandbox() { testing::require_not_account_home(home.path()); }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home.path().string()},
            {"MURMLET_DATA_DIR", data.path().string()},
            {"XDG_CONFIG_HOME", config.path().string()},
            {"PATH", programs.path().string()},
            {"CODEX_HOME", (home / ".codex").string()},
            {"SHELL", "/usr/bin/zsh"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  ProgramRun run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), tool.string());
    return testing::run_program(tool, arguments, environment());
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

// The login profile is replaced through a new file beside it, never cut and rewritten in place:
// in a folder where no new file can be made, the write fails and the profile keeps its bytes,
// while the link still counts as added. The tool runs as another user, since the folder's
// permissions do not hold for root.
TEST(CliAgents, AProfileInAFolderThatTakesNoNewFileKeepsItsBytes) {
  CliAgentsSandbox sandbox;
  constexpr uid_t kNobody = 65534;
  const fs::path profile = sandbox.home / ".zprofile";
  testing::write_file(profile, "export EDITOR=vi\n");
  fs::create_directories(sandbox.link.parent_path());
  for (const fs::path& path : {sandbox.home / ".local", sandbox.link.parent_path(), profile, sandbox.home.path()}) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << "the tests run as root";
  }
  ASSERT_EQ(::chmod(profile.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(sandbox.home.path().c_str(), 0555), 0);
  ASSERT_EQ(::chmod(sandbox.installed.path().c_str(), 0755), 0);

  const std::string nobody = std::to_string(kNobody);
  ProgramRun run = testing::run_program("/usr/bin/setpriv",
                                        {"setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups",
                                         sandbox.tool.string(), "agents", "install"},
                                        sandbox.environment());
  EXPECT_EQ(run.exit_status, 0) << run.standard_output << run.standard_error;
  EXPECT_EQ(run.standard_output, "[\n" + printed_row("PATH", "added", sandbox.link.string(), true) + "]\n");
  EXPECT_EQ(fs::read_symlink(sandbox.link), sandbox.tool);
  EXPECT_EQ(read_file(profile), "export EDITOR=vi\n");
  EXPECT_EQ(testing::names_in(sandbox.home.path()), (std::vector<std::string>{".local", ".zprofile"}));
}

// Every murmlet entry in the top level's `member` of a JSON file that the JSON layer reads; an
// error text when the file is not whole.
std::expected<std::size_t, std::string> murmlet_entries(const fs::path& file, std::string_view member) {
  const std::string text = read_file(file);
  auto parsed = json::parse_document(text, json::DuplicateKeys::Refuse);
  if (!parsed || !parsed->is_object()) return std::unexpected("not JSON: " + text);
  auto servers = parsed->find(std::string(member));
  if (servers == parsed->end()) return 0;
  if (!servers->is_object()) return std::unexpected("servers not an object: " + text);
  if (!servers->contains("other")) return std::unexpected("the other server is gone: " + text);
  return servers->count("murmlet");
}

// The tool and the application may run passes at the same moment. Two copies of the tool that
// install and remove in a loop take turns: every pass succeeds, and every file, read at any
// moment, parses and holds at most one murmlet entry beside what the user had.
TEST(CliAgents, PassesAtTheSameTimeKeepEveryFileWhole) {
  CliAgentsSandbox sandbox;
  struct JsonFile {
    fs::path path;
    std::string member;
  };
  const std::vector<JsonFile> json_files = {
      {sandbox.home / ".cursor" / "mcp.json", "mcpServers"},
      {sandbox.home / ".gemini" / "settings.json", "mcpServers"},
      {sandbox.home / ".config" / "opencode" / "opencode.json", "mcp"},
  };
  for (const JsonFile& file : json_files) {
    testing::write_file(file.path,
                        "{\"theme\": \"dark\", \"" + file.member + "\": {\"other\": {\"command\": \"x\"}}}\n");
  }
  const fs::path codex = sandbox.home / ".codex" / "config.toml";
  testing::write_file(codex, "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n");

  // Reads config.toml until the stop file appears, and once more after it.
  const fs::path stop = sandbox.data / "stop";
  const std::string toml_checker = R"(import os, sys, time, tomllib
path, stop = sys.argv[1], sys.argv[2]
reads = 0
while True:
    done = os.path.exists(stop)
    with open(path, "rb") as f:
        data = f.read()
    try:
        parsed = tomllib.loads(data.decode())
    except Exception as error:
        sys.exit(f"not TOML ({error}): {data!r}")
    if parsed.get("model") != "o3" or "other" not in parsed.get("mcp_servers", {}):
        sys.exit(f"the user's settings are gone: {data!r}")
    reads += 1
    if done:
        break
    time.sleep(0.002)
print(reads)
)";
  testing::RunningProgram checker = testing::start_program(
      "/usr/bin/python3", {"python3", "-c", toml_checker, codex.string(), stop.string()}, sandbox.environment());

  const std::string loop = R"(i=0
while [ "$i" -lt "$2" ]; do
  for mode in install remove; do
    out=$("$1" agents "$mode" 2>&1) || { echo "$mode: $out" >&2; exit 1; }
  done
  i=$((i + 1))
done)";
  std::vector<testing::RunningProgram> loops;
  for (int copy = 0; copy < 2; ++copy) {
    loops.push_back(testing::start_program("/bin/sh", {"sh", "-c", loop, "sh", sandbox.tool.string(), "75"},
                                           sandbox.environment()));
  }

  std::vector<std::optional<ProgramRun>> ended(loops.size());
  std::size_t reads = 0;
  for (bool last = false; !last;) {
    last = std::ranges::all_of(ended, [](const auto& run) { return run.has_value(); });
    for (const JsonFile& file : json_files) {
      auto entries = murmlet_entries(file.path, file.member);
      ASSERT_TRUE(entries.has_value()) << file.path << ": " << entries.error();
      ASSERT_LE(*entries, 1u) << file.path << ": " << read_file(file.path);
    }
    ++reads;
    for (std::size_t at = 0; at < loops.size(); ++at) {
      // Also paces the reads, so that they leave the machine to the passes.
      if (!ended[at]) ended[at] = loops[at].wait_for_exit(std::chrono::milliseconds(1));
    }
  }
  for (const auto& run : ended) EXPECT_EQ(run->exit_status, 0) << run->standard_error;

  testing::write_file(stop, "");
  auto checked = checker.wait_for_exit(testing::kProcessWaitBound);
  ASSERT_TRUE(checked.has_value()) << "the TOML checker did not end";
  EXPECT_EQ(checked->exit_status, 0) << checked->standard_error;
  std::printf("JSON reads %zu, TOML reads %s", reads, checked->standard_output.c_str());

  // The last pass of each copy removed the entries, and what the user had is there as written.
  for (const JsonFile& file : json_files) EXPECT_EQ(murmlet_entries(file.path, file.member), 0u) << file.path;
  EXPECT_EQ(read_file(codex), "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n");
}

}  // namespace
}  // namespace murmlet
