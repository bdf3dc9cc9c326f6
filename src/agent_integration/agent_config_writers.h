#pragma once
// The coding-agent steps of the agent integration: each finds one or more coding agents and
// registers, checks or removes an MCP server named "murmlet" whose command is the tool itself
// with the argument "mcp". Claude Code is changed through its own program; Codex through its
// TOML file; Gemini CLI, Cursor, Windsurf, Claude Desktop and opencode through their JSON files.
// Files are edited as text so that everything else in them stays as the user wrote it, and every
// file is replaced atomically.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_integration/agent_integration.h"

namespace murmlet {

// What one pass of the steps works with.
struct AgentStepInput {
  AgentIntegrationMode mode = AgentIntegrationMode::Status;
  std::filesystem::path tool_path;
  std::filesystem::path home;
  AgentCommandLimits limits;
};

std::vector<AgentTargetRow> run_claude_code_step(const AgentStepInput& input);
std::vector<AgentTargetRow> run_codex_step(const AgentStepInput& input);
// One row per agent of the JSON table whose folder exists, in the table's order.
std::vector<AgentTargetRow> run_json_config_step(const AgentStepInput& input);

struct CommandOutcome {
  bool succeeded = false;  // exit status 0
  std::string output;      // standard output, a line feed, standard error
};

// Runs `program` with `arguments` (no shell), standard input empty, both outputs captured by a
// reader thread each. Killed with SIGKILL when the time limit passes or the stop flag rises.
// The error is "Cannot run {program}: {reason}" or "{program} did not finish in time.".
std::expected<CommandOutcome, std::string> run_command(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments,
                                                       const AgentCommandLimits& limits = {});

// The top level of a JSON object as (key, raw value text) pairs in file order, duplicates kept;
// the raw text is the value exactly as written. Nothing unless `text` is exactly one object in
// strict JSON, white space around it allowed.
using OrderedObject = std::vector<std::pair<std::string, std::string>>;
std::optional<OrderedObject> parse_ordered_object(std::string_view text);

// "{}" without pairs; otherwise each pair on its own line, indented by level + 2 spaces, as
// `"key": raw`, the lines joined by "," and `line_end`, the closing brace indented by level.
std::string render_ordered_object(const OrderedObject& pairs, std::size_t level, std::string_view line_end);

// Writes `text` to a new file "<name>.murmlet-tmp-<16 hex digits>" beside `path`, syncs it and
// renames it over `path`, then syncs the folder. A symbolic link at `path` is written through:
// the file it leads to is replaced in that file's folder and the link stays. The file keeps the
// mode of the one it replaces; a new one gets 0644 whatever the file-creation mask. Nothing of
// the temporary is left after a failure. The error is "Cannot write {path}: {reason}".
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text);

// Whether the last component of `path_text` is "murmlet-cli" or "murmlet-cli.exe", in any ASCII
// case.
bool is_tool_file_name(std::string_view path_text);

// `path` as a TOML basic string, quotes included.
std::string toml_basic_string(std::string_view text);

}  // namespace murmlet
