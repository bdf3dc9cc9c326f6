/*
 * Writes reports as JSON, reads them back and decides whether one may be copied or sent. Decoding
 * covers only shape: `decode_report` takes an object or an array and checks keys and types, while
 * lengths, the schema number and the agreement of kind and crash wait for `validate_report`.
 * Validation parses the request id, checks the fields, then encodes the report and measures that
 * very text before returning it. The compact and pretty forms both start from `report_record`, so
 * they hold the same keys in the same order. No mutable state is shared, but a report that decodes
 * is not yet a valid one.
 */
#include "setup/report_format.h"

#include <sys/utsname.h>

#include <array>
#include <utility>

#include "base/text_utf8.h"
#include "base/uuid.h"

namespace murmlet {

namespace {

// One table serves both directions, reading in `decode_report_kind` and writing in
// `report_record`, so a new kind needs a row here and a larger array size.
constexpr std::array<json::EnumName<ReportKind>, 2> kReportKindNames{{
    {"bug", ReportKind::Bug},
    {"crash", ReportKind::Crash},
}};

constexpr std::string_view kInvalidReportId = "Invalid report ID.";
constexpr std::string_view kCheckReportFields = "Check the report fields before sending.";
constexpr std::string_view kCouldNotEncodeReport = "Could not encode the report.";
constexpr std::string_view kReportTooLarge = "The report exceeds 64 KB. Shorten your notes.";

// Must agree with the fixed positions 0 to 6 in `decode_report_array`, with the 7 spelled out in
// its error text and with the keys of `report_record`.
constexpr std::size_t kReportMembers = 7;

// Takes whatever fits the byte: schema 2 decodes here and is refused later by
// `report_fields_pass`.
json::Decoded<std::uint8_t> decode_schema(const json::Value& value) {
  return json::decode_integer<std::uint8_t>(value);
}

json::Decoded<json::Value> decode_any_value(const json::Value& value) { return value; }

// A nested failure, pointed at the member or element it came from.
template <class T>
json::Decoded<T> within(json::Pointer at, json::Decoded<T> decoded) {
  // The outer position goes in front of the inner one, so a failure at /version inside element 3
  // is reported at /3/version.
  if (!decoded) return std::unexpected(json::DecodeError{at / decoded.error().at, std::move(decoded.error().reason)});
  return decoded;
}

// The array form: the seven values in declared order, null for a missing crash or diagnostics.
json::Decoded<Report> decode_report_array(const json::Value& value) {
  // Checked before any indexing, because the fixed positions below reach up to 6 and reading a
  // const array past its end is undefined.
  if (value.size() != kReportMembers) {
    return std::unexpected(
        json::DecodeError{json::Pointer(), "expected an array of 7 values, found " + std::to_string(value.size())});
  }
  const json::Pointer root;
  Report report;
  report.schema = MURMLET_TRY(within(root / 0, decode_schema(value[0])));
  report.kind = MURMLET_TRY(within(root / 1, decode_report_kind(value[1])));
  report.request_id = MURMLET_TRY(within(root / 2, json::decode_string(value[2])));
  report.app = MURMLET_TRY(within(root / 3, decode_report_app(value[3])));
  report.notes = MURMLET_TRY(within(root / 4, json::decode_string(value[4])));
  // Every position has to be filled, so null stands for "no crash"; passed on, it would be refused
  // by `decode_crash_detail` as not an object.
  if (!value[5].is_null()) report.crash = MURMLET_TRY(within(root / 5, decode_crash_detail(value[5])));
  // Skipping null leaves the optional empty; a stored null would fail the object test in
  // `report_fields_pass`.
  if (!value[6].is_null()) report.diagnostics = value[6];
  return report;
}

// Counts code points by passing over UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, and only
// C3 counts, giving 1. Malformed text is not noticed here but makes the JSON writer fail later.
std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

bool has_length_within(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
  return text.size() >= min_bytes && text.size() <= max_bytes;
}

// The rules after the id parses; every one of them fails with the same sentence, so that the
// front end only has to point the user at the fields.
bool report_fields_pass(const Report& report, const UuidBytes& uuid) {
  if (report.schema != 1) return false;
  if (uuid_version(uuid) != 4 || !has_rfc4122_variant(uuid)) return false;
  // Only the hyphenated form passes, in either letter case.
  if (ascii_lowercase(report.request_id) != uuid_hyphenated(uuid)) return false;
  // Characters, not bytes: 4,000 characters of three bytes each pass here with 12,000 bytes, and
  // the limit on the whole text is applied afterwards.
  if (count_characters(report.notes) > kReportNotesMaxChars) return false;
  // Kind and crash have to agree: a bug report needs notes and carries no crash, while a crash
  // report needs its crash and may have blank notes.
  switch (report.kind) {
    case ReportKind::Bug:
      if (is_unicode_blank(report.notes) || report.crash) return false;
      break;
    case ReportKind::Crash:
      if (!report.crash) return false;
      break;
  }
  const ReportApp& app = report.app;
  if (!has_length_within(app.version, 1, kReportVersionMaxBytes)) return false;
  if (app.platform != "macos" && app.platform != "linux" && app.platform != "windows") return false;
  if (!has_length_within(app.arch, 1, kReportArchMaxBytes)) return false;
  // Unlike the version and the architecture, the system text may be empty, so it has only an upper
  // bound.
  if (app.os.size() > kReportOsMaxBytes) return false;
  if (report.kind == ReportKind::Crash) {
    // The switch has already refused a crash report without its detail, so the optional holds a
    // value here.
    const CrashDetail& crash = *report.crash;
    if (crash.summary.size() > kCrashSummaryMaxBytes || crash.location.size() > kCrashLocationMaxBytes ||
        crash.backtrace.size() > kCrashBacktraceMaxBytes) {
      return false;
    }
  }
  // Decoding lets any value through as diagnostics; a list, text or number is stopped here.
  return !report.diagnostics || report.diagnostics->is_object();
}

}  // namespace

json::Decoded<ReportKind> decode_report_kind(const json::Value& value) {
  return json::decode_word_variant<ReportKind>(value, kReportKindNames);
}

json::Record report_app_record(const ReportApp& app) {
  json::Record record;
  record["version"] = app.version;
  record["platform"] = app.platform;
  record["arch"] = app.arch;
  record["os"] = app.os;
  return record;
}

json::Record crash_detail_record(const CrashDetail& crash) {
  json::Record record;
  record["summary"] = crash.summary;
  record["location"] = crash.location;
  record["backtrace"] = crash.backtrace;
  return record;
}

// The order of the assignments is the order of the keys in the text, and matches the positions of
// the array form. A missing crash or diagnostics is written as null rather than left out, so the
// seven keys are present in every report.
json::Record report_record(const Report& report) {
  json::Record record;
  record["schema"] = report.schema;
  record["kind"] = json::enum_text<ReportKind>(report.kind, kReportKindNames);
  record["requestId"] = report.request_id;
  record["app"] = report_app_record(report.app);
  record["notes"] = report.notes;
  record["crash"] = report.crash ? crash_detail_record(*report.crash) : json::Record(nullptr);
  record["diagnostics"] = report.diagnostics ? json::Record(*report.diagnostics) : json::Record(nullptr);
  return record;
}

Result<std::string> report_to_json_string(const Report& report) {
  std::optional<std::string> text = json::write_compact(report_record(report));
  if (!text) return fail(std::string(kCouldNotEncodeReport));
  return std::move(*text);
}

Result<std::string> report_to_pretty_json(const Report& report) {
  std::optional<std::string> text = json::write_pretty(report_record(report));
  if (!text) return fail(std::string(kCouldNotEncodeReport));
  return std::move(*text);
}

json::Decoded<ReportApp> decode_report_app(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::decode_detail::type_error(value, "an object"));
  ReportApp app;
  json::ObjectReader reader(value);
  reader.required("version", app.version);
  reader.required("platform", app.platform);
  reader.required("arch", app.arch);
  reader.required("os", app.os);
  // The results of the `required` calls are not looked at: a missing or wrongly typed member comes
  // to light only in `finish`, so `app` must not be used before it.
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(std::move(*error));
  return app;
}

json::Decoded<CrashDetail> decode_crash_detail(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::decode_detail::type_error(value, "an object"));
  CrashDetail crash;
  json::ObjectReader reader(value);
  reader.required("summary", crash.summary);
  reader.required("location", crash.location);
  reader.required("backtrace", crash.backtrace);
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(std::move(*error));
  return crash;
}

json::Decoded<Report> decode_report(const json::Value& value) {
  if (value.is_array()) return decode_report_array(value);
  if (!value.is_object()) return std::unexpected(json::decode_detail::type_error(value, "an object or an array"));
  Report report;
  json::ObjectReader reader(value);
  reader.required("schema", report.schema, decode_schema);
  reader.required("kind", report.kind, decode_report_kind);
  reader.required("requestId", report.request_id);
  reader.required("app", report.app, decode_report_app);
  reader.required("notes", report.notes);
  // Null has to be allowed for a report to survive the round trip, since `report_record` writes it
  // for an absent crash or absent diagnostics.
  reader.optional("crash", report.crash, decode_crash_detail, json::Null::Allowed);
  reader.optional("diagnostics", report.diagnostics, decode_any_value, json::Null::Allowed);
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(std::move(*error));
  return report;
}

// The order decides which message the user sees: a bad id comes before bad fields, and size comes
// last because it needs the encoded text.
Result<std::string> validate_report(const Report& report) {
  std::optional<UuidBytes> uuid = parse_uuid(report.request_id);
  if (!uuid) return fail(std::string(kInvalidReportId));
  if (!report_fields_pass(report, *uuid)) return fail(std::string(kCheckReportFields));
  std::optional<std::string> compact = json::write_compact(report_record(report));
  if (!compact) return fail(std::string(kCouldNotEncodeReport));
  // Fields that pass one by one can still be too large together, as diagnostics have no limit of
  // their own. Exactly 65,536 bytes passes.
  if (compact->size() > kReportMaxBytes) return fail(std::string(kReportTooLarge));
  return std::move(*compact);
}

ReportApp current_report_app() {
  // Reports keep the platform word of the product's records; the machine and system words are
  // this computer's, as the people reading a report need them.
  ReportApp app{.version = MURMLET_VERSION, .platform = "macos", .arch = "unknown", .os = "linux"};
  utsname names{};
  if (::uname(&names) == 0) {
    // An empty machine word leaves "unknown" in place, because validation refuses an empty
    // architecture.
    if (names.machine[0] != '\0') app.arch = truncate_at_char_boundary(names.machine, kReportArchMaxBytes);
    // Repair comes before the cut: replacing a bad byte can lengthen the text, and the cut needs
    // well-formed UTF-8 to find where a character starts.
    app.os = truncate_at_char_boundary(lossy_utf8(std::string(names.sysname) + " " + names.release), kReportOsMaxBytes);
  }
  return app;
}

std::string truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Moves back while the first byte left out continues a character. For "aé" (61 C3 A9) and a
  // limit of 2, `text[2]` is A9, so the end drops to 1 and "a" is kept. The index is in range
  // because the text is longer than the limit.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool is_plain_identifier(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_letter_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace murmlet
