/*
 * Builds the report the user sees before writing notes. `build_prepared_report` gathers
 * diagnostics if asked to, fills in the application and crash facts by kind, adds a new id and
 * trims the result. Recognition log lines pass through a filter that copies only named members, so
 * the rest of a line does not reach the report. Trimming has to come last because it measures the
 * whole encoded report; anything added afterwards uses up the room kept for notes.
 */
#include "setup/report_prepare.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/text_utf8.h"
#include "base/uuid.h"
#include "platform/file_reading.h"
#include "platform/files.h"
#include "setup/setup_planning.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {

namespace {

// The numeric members a report event may carry, as the log writes them.
constexpr std::array<std::string_view, 6> kReportEventNumbers = {"v", "at_ms", "pid", "session", "ms", "value"};

bool is_report_identifier(const json::Value& value) {
  if (!value.is_string()) return false;
  // The type is tested first because asking a value of another type for a string reference throws.
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() <= kReportIdentifierMaxBytes && is_plain_identifier(text);
}

// The last `kReportLogTailBytes` of the log, or nothing when it cannot be opened or read.
std::optional<std::string> read_log_tail(const std::filesystem::path& log_file, bool& cut_at_start) {
  auto file = platform::open_regular_file(log_file, platform::FollowLinks::Yes);
  if (!file) return std::nullopt;
  auto status = platform::open_file_status(*file);
  // Without a status the size counts as 0, so reading starts at the beginning of the log and the
  // first line is kept.
  const std::uint64_t size = status ? status->size_bytes : 0;
  // Compared before subtracting, since the sizes are unsigned. A log of 200,000 bytes is read from
  // offset 68,928; one of exactly 131,072 is read from 0 and counts as whole.
  const std::uint64_t start = size > kReportLogTailBytes ? size - kReportLogTailBytes : 0;
  cut_at_start = size > kReportLogTailBytes;
  std::string bytes(kReportLogTailBytes, '\0');
  auto read = platform::read_at(*file, start, bytes.data(), bytes.size());
  if (!read) return std::nullopt;
  // The buffer was made for a full tail; without this, a shorter log would be followed by zero
  // bytes.
  bytes.resize(*read);
  return bytes;
}

// The lines of `text`: split at "\n", a "\r" before it removed; a last line without a line
// break counts, a final line break makes no empty line.
std::vector<std::string_view> split_log_lines(std::string_view text) {
  // The views point into `text`, so they are good only while its bytes stay in place.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// An id that is too long or not plain is replaced as a whole, not shortened, so no part of it gets
// into the report. A path such as "/models/a.bin" fails at its first slash.
json::Value model_id_for_report(const std::string& id) {
  return id.size() <= kReportIdentifierMaxBytes && is_plain_identifier(id) ? json::Value(id) : json::Value("unknown");
}

// Null keeps a fact that could not be determined apart from a measured 0.
json::Value fact_or_null(bool known, std::uint64_t value) { return known ? json::Value(value) : json::Value(nullptr); }

// Removes the oldest event when the diagnostics still hold one.
bool drop_oldest_event(Report& report) {
  if (!report.diagnostics || !report.diagnostics->is_object()) return false;
  auto events = report.diagnostics->find("events");
  if (events == report.diagnostics->end() || !events->is_array() || events->empty()) return false;
  // Events lie oldest first, so the front one goes. The result tells `fit_report_to_budget`
  // whether anything was removed.
  events->erase(events->begin());
  return true;
}

bool halve_backtrace(Report& report) {
  if (!report.crash || report.crash->backtrace.empty()) return false;
  std::string& backtrace = report.crash->backtrace;
  // Half the size is less than any non-zero size, so each call makes progress: 16,384 bytes become
  // at most 8,192, and a single byte becomes none.
  backtrace = truncate_at_char_boundary(backtrace, backtrace.size() / 2);
  return true;
}

Result<std::string> new_request_id() {
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail(std::string(kCouldNotPrepareReportMessage));
  return uuid_hyphenated(*uuid);
}

}  // namespace

json::Value setup_profile_to_value(SetupProfile profile) { return json::Value(setup_profile_name(profile)); }

std::optional<json::Value> recognition_event_for_report(std::string_view line) {
  auto parsed = json::parse_document(line, json::DuplicateKeys::KeepLast);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& entry = *parsed;
  auto event = entry.find("event");
  auto model = entry.find("model");
  // The end tests come first so that neither iterator is dereferenced when its member is missing.
  if (event == entry.end() || model == entry.end() || !is_report_identifier(*event) || !is_report_identifier(*model)) {
    return std::nullopt;
  }
  // Filling a new object, instead of pruning the parsed one, keeps out any member the log gains
  // until it is listed in `kReportEventNumbers`.
  json::Value kept = json::Value::object();
  kept["event"] = *event;
  kept["model"] = *model;
  for (std::string_view key : kReportEventNumbers) {
    auto member = entry.find(key);
    // The parser gives every non-negative whole number without a fraction or exponent as
    // unsigned; negative, fractional and other values stay out.
    if (member != entry.end() && member->is_number_unsigned()) kept[std::string(key)] = *member;
  }
  return kept;
}

json::Value read_report_events(const std::filesystem::path& log_file) {
  json::Value events = json::Value::array();
  bool cut_at_start = false;
  std::optional<std::string> bytes = read_log_tail(log_file, cut_at_start);
  if (!bytes) return events;
  // The tail can begin in the middle of a character, so the bytes are repaired before parsing.
  // `rest` and `lines` are views into this string, which has to outlive them.
  std::string text = lossy_utf8(*bytes);
  std::string_view rest = text;
  // The tail of a larger log starts inside a line, or at one whose start cannot be told: either
  // way its first line is not trusted.
  if (cut_at_start) {
    std::size_t first_break = rest.find('\n');
    // A tail without a line break is one cut line, so nothing of it is used.
    rest = first_break == std::string_view::npos ? std::string_view() : rest.substr(first_break + 1);
  }
  std::vector<std::string_view> lines = split_log_lines(rest);
  std::vector<json::Value> newest_first;
  // Walks back from the newest line, so parsing stops once 100 usable events are found; skipped
  // lines do not count towards the limit. The loop after it restores oldest-first order.
  for (auto line = lines.rbegin(); line != lines.rend() && newest_first.size() < kReportMaxEvents; ++line) {
    if (auto event = recognition_event_for_report(*line)) newest_first.push_back(std::move(*event));
  }
  for (auto event = newest_first.rbegin(); event != newest_first.rend(); ++event) events.push_back(std::move(*event));
  return events;
}

json::Value report_diagnostics(const Settings& settings, const std::filesystem::path& data_folder) {
  json::Value diagnostics = json::Value::object();
  diagnostics["setupProfile"] =
      settings.setup_profile ? setup_profile_to_value(*settings.setup_profile) : json::Value(nullptr);
  // The braces give an object because each inner list is a pair starting with a string; one entry
  // of another form would turn the whole into an array.
  diagnostics["models"] = {
      {"cleanup", model_id_for_report(settings.cleanup_model)},
      {"meetingSpeech", model_id_for_report(settings.meeting_asr_model)},
      {"notes", model_id_for_report(settings.notes_model)},
      {"speech", model_id_for_report(settings.asr_model)},
  };
  const HostFacts& facts = host_facts();
  diagnostics["hardware"] = {
      {"gpu", nullptr},
      {"logicalCores", fact_or_null(facts.logical_cpus_known, facts.logical_cpus)},
      {"physicalCores", fact_or_null(facts.physical_cpus_known, facts.physical_cpus)},
      {"ramBytes", fact_or_null(facts.ram_known, facts.ram_bytes)},
  };
  diagnostics["events"] = read_report_events(data_folder / "diagnostics" / kRecognitionLogName);
  return diagnostics;
}

Result<void> fit_report_to_budget(Report& report) {
  for (;;) {
    // Encoded anew on each turn, because the size depends on escaping: a line break in the
    // backtrace takes two bytes in the text.
    std::string compact = MURMLET_TRY(report_to_json_string(report));
    if (compact.size() <= kPreparedReportBudgetBytes) return ok();
    // The backtrace is touched only when no event is left to drop. When neither can shrink, going
    // round again would change nothing, so the loop ends with an error.
    if (!drop_oldest_event(report) && !halve_backtrace(report)) {
      return fail(std::string(kPreparedReportTooLargeMessage));
    }
  }
}

Result<Report> build_prepared_report(const ReportSources& sources, const std::optional<PendingCrash>& pending,
                                     ReportKind kind, bool include_diagnostics) {
  Report report;
  if (include_diagnostics) {
    // Read only when diagnostics are wanted, so a failing snapshot cannot stop a report without
    // them.
    Settings settings = MURMLET_TRY(sources.snapshot_settings());
    report.diagnostics = report_diagnostics(settings, sources.data_folder);
  }
  report.kind = kind;
  switch (kind) {
    case ReportKind::Bug: report.app = current_report_app(); break;
    case ReportKind::Crash:
      if (!pending) return fail(std::string(kNoSavedCrashMessage));
      // Taken from the crash, not from `current_report_app`, since the running build may differ
      // from the one that crashed.
      report.app = pending->app;
      report.crash = pending->crash;
      break;
  }
  report.request_id = MURMLET_TRY(new_request_id());
  report.schema = 1;
  // With blank notes a prepared bug report does not pass `validate_report` until the user writes
  // something.
  report.notes.clear();
  MURMLET_TRY_VOID(fit_report_to_budget(report));
  return report;
}

}  // namespace murmlet
