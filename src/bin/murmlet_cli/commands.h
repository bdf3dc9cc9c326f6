#pragma once
// The tool's command grammar: which words send which application command, and what is printed.

#include <span>
#include <string>

#include "bin/murmlet_cli/cli_error.h"
#include "bin/murmlet_cli/options.h"

namespace murmlet::cli {

// Runs the command the scanned words name.
CliResult<void> run_command(const ScannedArguments& scanned);

// One run of the tool on the arguments after the program name: the result is printed on
// standard output, a failure on standard error; gives the exit code.
int run_cli(std::span<const std::string> arguments);

}  // namespace murmlet::cli
