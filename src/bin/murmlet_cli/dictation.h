#pragma once
// The tool's dictation commands: start, stop, cancel, history and copy-last.

#include <cstdint>
#include <span>
#include <string>

#include "bin/murmlet_cli/cli_error.h"
#include "bin/murmlet_cli/options.h"

namespace murmlet::cli {

inline constexpr std::uint64_t kDefaultHistoryLimit = 20;

// Runs the words after `dictation`.
CliResult<void> run_dictation_command(const CliOptions& options, std::span<const std::string> words);

}  // namespace murmlet::cli
