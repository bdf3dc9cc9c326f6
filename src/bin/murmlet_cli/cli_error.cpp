/*
 * Gives a failed run its exit code and its standard error text, both chosen by the error's kind.
 */
#include "bin/murmlet_cli/cli_error.h"

namespace murmlet::cli {

int exit_code_of(CliErrorKind kind) {
  switch (kind) {
    case CliErrorKind::Usage: return kExitUsage;
    case CliErrorKind::NotRunning: return kExitNotRunning;
    case CliErrorKind::Failed: return kExitFailed;
  }
  // Reached by a value outside the enum, which counts as a plain failure, exit code 1.
  return kExitFailed;
}

std::string error_output(const CliError& error) {
  std::string text = "error: " + error.message + "\n";
  if (error.kind == CliErrorKind::Usage) text += "Run `murmlet-cli help` for usage.\n";
  return text;
}

}  // namespace murmlet::cli
