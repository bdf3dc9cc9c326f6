#pragma once
// Preparing a report for the user to review: a bug report with the running application's facts,
// or a crash report with the pending crash's, a fresh request id, empty notes and, when the user
// agrees, a diagnostics block (the setup profile, the chosen models, a few hardware facts and the
// latest events of the recognition log). The prepared report stays within a budget well under the
// limit that validation applies to the finished one, so the user's notes have room. Nothing is
// stored: every call builds a new report.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "setup/crash_monitor.h"
#include "setup/report_format.h"
#include "store/settings.h"

namespace murmlet {

// A prepared report's compact form has at most this many bytes: 24,000 under the limit of the
// finished report, kept for the notes.
inline constexpr std::size_t kPreparedReportBudgetBytes = 41'536;
// The most of the recognition log read, from its end, and the most events taken from it.
inline constexpr std::size_t kReportLogTailBytes = 131'072;
inline constexpr std::size_t kReportMaxEvents = 100;
// Event names and model ids longer than this, or not plain, never reach a report.
inline constexpr std::size_t kReportIdentifierMaxBytes = 80;

inline constexpr std::string_view kNoSavedCrashMessage = "There is no saved crash report.";
inline constexpr std::string_view kPreparedReportTooLargeMessage = "The report is too large.";
inline constexpr std::string_view kCouldNotPrepareReportMessage = "Could not prepare the report.";

// What the diagnostics block is read from. The application-state snapshot lies above this
// module, so the caller hands in the step that builds it and gives its settings copy.
struct ReportSources {
  std::filesystem::path data_folder;
  std::function<Result<Settings>()> snapshot_settings;
};

// "accurate", "balanced", "light" or "custom".
json::Value setup_profile_to_value(SetupProfile profile);

// One line of the recognition log as a report event: an object with `event` and `model` (each a
// plain identifier of at most 80 bytes, else the line gives nothing) and those of `v`, `at_ms`,
// `pid`, `session`, `ms` and `value` that the line holds as non-negative integers.
std::optional<json::Value> recognition_event_for_report(std::string_view line);

// The last events of the log at `log_file`, at most 100, oldest first. Never fails and takes no
// lock of the log's writer: a missing or unreadable log gives an empty array, and a line cut
// short by a concurrent write does not parse and is skipped.
json::Value read_report_events(const std::filesystem::path& log_file);

// The diagnostics object from a settings copy, the host's facts and the log in `data_folder`.
json::Value report_diagnostics(const Settings& settings, const std::filesystem::path& data_folder);

// Shrinks `report` until its compact form fits the budget: the oldest event first, then the
// backtrace halved at a character boundary; "The report is too large." when neither is left.
Result<void> fit_report_to_budget(Report& report);

// The whole preparation, the blocking job of the command `prepare_report`. "There is no saved crash report." for a crash report
// without `pending`.
Result<Report> build_prepared_report(const ReportSources& sources, const std::optional<PendingCrash>& pending,
                                     ReportKind kind, bool include_diagnostics);

}  // namespace murmlet
