#pragma once
// The report the user reviews, then copies or sends: a bug report with the user's notes, or a
// crash report with what the crash monitor kept of the last crash. Its two JSON forms (compact,
// which is measured and sent; pretty, which is copied), the strict reader of a report that comes
// back from the front end, and the validation every copy and send goes through.
//
// `ReportApp` and `CrashDetail` are also the `app` and `crash` parts of the pending crash
// (setup/crash_monitor.h), written and read by the same functions here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "json/json_decode.h"

namespace murmlet {

enum class ReportKind { Bug, Crash };

struct ReportApp {
  std::string version;
  std::string platform;
  std::string arch;
  std::string os;
  bool operator==(const ReportApp&) const = default;
};

struct CrashDetail {
  std::string summary;
  std::string location;
  std::string backtrace;
  bool operator==(const CrashDetail&) const = default;
};

struct Report {
  std::uint8_t schema = 1;
  ReportKind kind = ReportKind::Bug;
  std::string request_id;
  ReportApp app;
  std::string notes;
  std::optional<CrashDetail> crash;
  // Any value as it arrived; a generic value keeps its object keys sorted, so its objects are
  // written in ascending key order whatever order they came in.
  std::optional<json::Value> diagnostics;
};

inline constexpr std::size_t kReportMaxBytes = 65'536;
inline constexpr std::size_t kReportNotesMaxChars = 4'000;
inline constexpr std::size_t kCrashSummaryMaxBytes = 2'000;
inline constexpr std::size_t kCrashLocationMaxBytes = 300;
inline constexpr std::size_t kCrashBacktraceMaxBytes = 16'384;
inline constexpr std::size_t kReportVersionMaxBytes = 80;
inline constexpr std::size_t kReportArchMaxBytes = 40;
inline constexpr std::size_t kReportOsMaxBytes = 200;

// The records in their declared key order, for the compact and pretty writers of json/json.h.
json::Record report_app_record(const ReportApp& app);
json::Record crash_detail_record(const CrashDetail& crash);
json::Record report_record(const Report& report);

// The compact form (no white space), as it is measured and sent. Fails only when the JSON writer
// does (a text that is not valid UTF-8); callers word that failure themselves.
Result<std::string> report_to_json_string(const Report& report);
// The pretty form that is copied: two spaces a level, ": " after keys, no final line break.
Result<std::string> report_to_pretty_json(const Report& report);

// Strict readers: exactly their own keys, each required and a string; an unknown key is refused.
// (A repeated key is refused where the text is parsed, by json::DuplicateKeys::Refuse.)
json::Decoded<ReportApp> decode_report_app(const json::Value& value);
json::Decoded<CrashDetail> decode_crash_detail(const json::Value& value);

// A report kind as a command argument: "bug" or "crash", or an object whose only key is one of the
// two words and whose value is null.
json::Decoded<ReportKind> decode_report_kind(const json::Value& value);

// A report handed back by the front end: an object of the seven report keys and no other, or an
// array of the seven values in declared order. `schema` is 0 to 255; `kind` is "bug", "crash" or
// an object with one of them as its only key and null as its value; `crash` and `diagnostics`
// may be missing or null. A failure is an argument error of the command that reads it.
json::Decoded<Report> decode_report(const json::Value& value);

// Every check before a copy or a send, in order; the result is exactly the compact text to send.
// Fails with "Invalid report ID.", "Check the report fields before sending.", "Could not encode
// the report." or "The report exceeds 64 KB. Shorten your notes.".
Result<std::string> validate_report(const Report& report);

// The running application: this build's version, the platform word "macos" that reports keep,
// the machine's architecture and the system's name and release (at most 200 bytes).
ReportApp current_report_app();

// The longest prefix of `text` with at most `max_bytes` bytes that ends on a character boundary.
std::string truncate_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Whether every byte is an ASCII letter, an ASCII digit, ".", "_" or "-"; the empty text is plain.
bool is_plain_identifier(std::string_view text);

}  // namespace murmlet
