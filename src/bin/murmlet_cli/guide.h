#pragma once
// The guide for coding agents that `guide`, `agents` and `help agents` print and the MCP pointer
// server hands out, with the tool's own path in it.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace murmlet::cli {

// Where the tool's own executable lies; the operating system's answer unless a caller (a test)
// gives another source.
using ExecutablePathSource = platform::SystemResult<std::filesystem::path> (*)();

// The tool's own path as text, with bytes that are not UTF-8 replaced; "murmlet-cli" when the
// path cannot be had, so the texts that name it still tell an agent what to run.
std::string cli_path_text(ExecutablePathSource source);
std::string cli_path_text();

// The guide with `path_text` after "CLI: "; it ends with a newline.
std::string guide_text_for(std::string_view path_text);

// The guide with the path that `source` (by default the operating system) gives.
std::string guide_text(ExecutablePathSource source);
std::string guide_text();

}  // namespace murmlet::cli
