#pragma once
// The tool's meeting commands: short meeting IDs, text read from a file or standard input,
// absolute export paths and formats taken from the file name, and the wait for detached jobs.
// The application does the work; this module prepares the arguments and prints the results.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "bin/murmlet_cli/cli_error.h"
#include "bin/murmlet_cli/options.h"
#include "json/json.h"

namespace murmlet::cli {

inline constexpr std::chrono::seconds kMeetingPollInterval{2};
inline constexpr std::uint64_t kDefaultWaitSeconds = 14'400;

// Runs the words after `meetings` (or `meeting`).
CliResult<void> run_meetings_command(const CliOptions& options, std::span<const std::string> words);

// A full meeting ID from a full ID, a unique prefix of one, or `latest`.
CliResult<std::string> resolve_meeting_id(const CliOptions& options, const std::string& word);

// What the wait for a meeting reaches outside itself, so that a test can script the polls on a
// manual clock.
struct MeetingWait {
  Clock clock;
  std::function<void(Duration)> pause;
  std::function<CliResult<json::Value>(const std::string& id)> fetch_record;  // one `get_meeting`
  std::function<CliResult<void>(const json::Value& brief)> print_brief;
};

// The wait of a real run: the steady clock, a real sleep, the application's `get_meeting` and
// standard output.
MeetingWait application_meeting_wait(const CliOptions& options);

// Polls the meeting until it is no longer busy or `--timeout` seconds have passed, then prints
// its brief. A job that failed, or a record at rest that carries an error, fails the wait.
CliResult<void> wait_for_meeting(const CliOptions& options, const std::string& id, const MeetingWait& wait);

// The tool's short view of a meeting record.
json::Value meeting_brief(const json::Value& record);

// The text of `--text`, or of the file `--file` names (`-` for standard input).
CliResult<std::string> read_text_argument(const CliOptions& options);

// `word` joined to the current folder unless it begins with "/", without resolving "." or "..".
CliResult<std::string> absolute_path_argument(const std::string& word);

// The export format sent for `path`: the `--format` value, else the path's extension, mapped to
// the application's format names.
CliResult<std::string> export_format_for_path(const std::optional<std::string>& format_option, const std::string& path);

// A whole number as `--timeout` and `--limit` take it: decimal digits with an optional leading
// "+", fitting 64 bits.
std::optional<std::uint64_t> whole_number_argument(const std::string& text);

}  // namespace murmlet::cli
