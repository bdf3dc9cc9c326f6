/*
 * Sorts a command line in one left-to-right pass into switches, named values and positional words,
 * then answers lookups by name. Unknown names pass through silently, so a misspelt option is
 * stored rather than reported.
 */
#include "bin/murmlet_cli/options.h"

#include <fmt/format.h>

namespace murmlet::cli {

CliResult<ScannedArguments> scan_arguments(std::span<const std::string> arguments) {
  ScannedArguments scanned;
  CliOptions& options = scanned.options;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument == "-h" || argument == "--help") {
      // Becomes a word in its place, so `meetings --help` scans to `meetings`, `help`.
      scanned.words.emplace_back("help");
    } else if (argument == "-V" || argument == "--version") {
      scanned.words.emplace_back("version");
    } else if (argument == "--detach") {
      options.detach = true;
    } else if (argument == "--confirm" || argument == "--yes") {
      options.confirm = true;
    } else if (argument == "--cleaned") {
      options.cleaned = true;
    } else if (argument == "--no-launch") {
      options.no_launch = true;
    } else if (argument.size() >= 3 && argument.starts_with("--")) {
      std::string_view option = std::string_view(argument).substr(2);
      if (std::size_t equals = option.find('='); equals != std::string_view::npos) {
        // Splits at the first "=", so `--title=a=b` stores `a=b`, and `--title=` stores an empty
        // value without an error.
        options.values.insert_or_assign(std::string(option.substr(0, equals)), std::string(option.substr(equals + 1)));
      } else {
        // The next argument is the value whatever it looks like, so that a title may begin
        // with dashes.
        if (at + 1 >= arguments.size()) return usage_error(fmt::format("{} needs a value.", argument));
        // Advancing `at` keeps the value from being scanned again: `--title --detach` stores
        // `--detach` as the title and leaves the switch off.
        options.values.insert_or_assign(std::string(option), arguments[++at]);
      }
    } else {
      scanned.words.push_back(argument);
    }
  }
  return scanned;
}

std::optional<std::string> option_value(const CliOptions& options, std::string_view name) {
  auto found = options.values.find(name);
  if (found == options.values.end()) return std::nullopt;
  return found->second;
}

}  // namespace murmlet::cli
