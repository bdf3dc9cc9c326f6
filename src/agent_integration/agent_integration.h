#pragma once
// Puts murmlet-cli on the shell's search path and points coding agents at its MCP server,
// without any setup by the user. Both programs carry this module: the tool runs it from its
// `agents` command, the application once at every start for the copy of the tool beside it.
// A marker file in the data folder remembers the tool path of the last pass and whether the
// user removed the integration, so that the application neither repeats nor undoes that choice.
//
// Nothing here stops on an error: every target reports its own row.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace murmlet {

enum class AgentIntegrationMode {
  Status,  // report only; writes nothing
  Install,
  Remove,
};

enum class AgentTargetState {
  Present,  // already as wanted
  Absent,   // not there
  Added,    // created now
  Updated,  // an older entry of the tool replaced
  Removed,  // taken away now
  Skipped,  // something else holds the place, or the file cannot be edited safely
  Failed,   // an error; the detail says which
};

// "present", "absent", "added", "updated", "removed", "skipped", "failed".
std::string_view agent_target_state_word(AgentTargetState state);

// One result per target, in the order PATH, Claude Code, Codex, Gemini CLI, Cursor, Windsurf,
// Claude Desktop, opencode; a target with nothing to say has no row.
struct AgentTargetRow {
  std::string target;
  AgentTargetState state = AgentTargetState::Absent;
  std::optional<std::string> detail;

  friend bool operator==(const AgentTargetRow&, const AgentTargetRow&) = default;
};

// How long an agent's own program may run, and who may cut it short.
struct AgentCommandLimits {
  // Polls run while fewer whole seconds than this have passed; then the program is killed.
  std::chrono::milliseconds time_limit{45'000};
  std::chrono::milliseconds poll_interval{100};
  // When it becomes true a running program is killed at once and no new one is started.
  std::shared_ptr<const std::atomic<bool>> stop;
};

struct AgentIntegrationOptions {
  AgentCommandLimits command;
};

inline constexpr std::string_view kAgentMarkerName = "agent-integration.json";
inline constexpr std::string_view kPathProfileBlock =
    "\n# Added by Murmlet: murmlet-cli on PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";

// The home folder: HOME when it names an existing folder.
std::optional<std::filesystem::path> agent_home_folder();

// One pass over every target in `mode` for the tool at `tool_path` (as the system reports the
// running executable). Unless the mode is status, the marker in `data_folder` is written last.
std::vector<AgentTargetRow> run_agent_integration(AgentIntegrationMode mode, const std::filesystem::path& tool_path,
                                                  const std::filesystem::path& data_folder,
                                                  const AgentIntegrationOptions& options = {});

// The automatic pass: an install pass unless the tool is a development build, is not a file, or
// the marker already names it or says the user removed the integration. Empty when it did
// nothing.
std::vector<AgentTargetRow> ensure_agent_integration(const std::filesystem::path& tool_path,
                                                     const std::filesystem::path& data_folder,
                                                     const AgentIntegrationOptions& options = {});

// Whether two neighbouring components of `tool_path` are "target" and "release" or "debug" (any
// ASCII case): a build tree, which never installs itself.
bool is_development_build_path(const std::filesystem::path& tool_path);

// The marker's text: two-space indentation, `cli` then `removed`, no line feed at the end.
// Nothing when the path is not valid UTF-8.
std::optional<std::string> render_agent_marker(const std::filesystem::path& tool_path, bool removed);

// Each row's target and state joined by "=", the rows joined by single spaces.
std::string agent_rows_summary(const std::vector<AgentTargetRow>& rows);

// The application's start-up pass, on its own thread "agent-integration". Its owner stops it:
// dropping the value raises the stop flag, which kills an agent program still running, and
// joins the thread.
struct AgentIntegrationThread {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  AgentIntegrationThread() = default;
  AgentIntegrationThread(const AgentIntegrationThread&) = delete;
  AgentIntegrationThread& operator=(const AgentIntegrationThread&) = delete;
  ~AgentIntegrationThread();
};

// Starts the pass for the tool beside `application_executable` ("murmlet-cli" in its folder)
// and the data folder; when it ends, the event `agent-integration` goes to the diagnostics log
// with the rows' summary. A thread that cannot be created ends the process, as any set-up
// thread would.
std::unique_ptr<AgentIntegrationThread> start_agent_integration_thread(std::filesystem::path application_executable,
                                                                       std::filesystem::path data_folder,
                                                                       AgentIntegrationOptions options = {});

}  // namespace murmlet
