#pragma once
// The failure of one run of the tool. Its kind decides the exit code and the form of the one
// error the run writes on standard error.

#include <expected>
#include <string>

namespace murmlet::cli {

enum class CliErrorKind {
  Usage,       // the command line is wrong
  NotRunning,  // the application cannot be reached or started
  Failed,      // everything else, every error text of the application included
};

struct CliError {
  CliErrorKind kind = CliErrorKind::Failed;
  std::string message;
};

template <class T>
using CliResult = std::expected<T, CliError>;

inline std::unexpected<CliError> usage_error(std::string message) {
  return std::unexpected(CliError{CliErrorKind::Usage, std::move(message)});
}
inline std::unexpected<CliError> not_running_error(std::string message) {
  return std::unexpected(CliError{CliErrorKind::NotRunning, std::move(message)});
}
inline std::unexpected<CliError> failed_error(std::string message) {
  return std::unexpected(CliError{CliErrorKind::Failed, std::move(message)});
}

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;

int exit_code_of(CliErrorKind kind);

// What the run writes on standard error for `error`, final newline included.
std::string error_output(const CliError& error);

}  // namespace murmlet::cli
