#pragma once
// Scanning of the tool's command line into options, switches and positional words.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/murmlet_cli/cli_error.h"

namespace murmlet::cli {

struct CliOptions {
  // `--name value` and `--name=value`, by name without the dashes; a later one replaces an
  // earlier one. Names no command reads are kept and ignored.
  std::map<std::string, std::string, std::less<>> values;
  bool detach = false;     // --detach
  bool no_launch = false;  // --no-launch
  bool confirm = false;    // --confirm or --yes
  bool cleaned = false;    // --cleaned
};

struct ScannedArguments {
  CliOptions options;
  std::vector<std::string> words;  // the positional words, in order
};

// Scans the arguments after the program name. Options and switches may stand anywhere; the
// only failure is an option without a value at the end ("--title needs a value.").
CliResult<ScannedArguments> scan_arguments(std::span<const std::string> arguments);

std::optional<std::string> option_value(const CliOptions& options, std::string_view name);

}  // namespace murmlet::cli
