/*
 * Turns dictation records into JSON and back, and finds, reads and orders the record files in the
 * data root's "dictations" folder. A file's name and the id stored inside it must agree, and the
 * reads by id, the listing and the scan each compare the two before using a record. The scan works
 * in two passes: it reads the header of every record file to pick the newest by parsed creation
 * time, then reads in full only the ones it picked. It takes the store lock itself, whereas the
 * other functions that touch files rely on a caller that already holds it. Failures travel back as
 * results, and the first one ends a listing or a scan.
 */
#include "dictation/dictation_history.h"

#include <algorithm>
#include <array>
#include <functional>
#include <queue>
#include <system_error>

#include "base/text_utf8.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Used in both directions, by the serializer and the decoder, so changing a text here also changes
// which existing files can be decoded.
constexpr std::array<json::EnumName<RecognitionCompleteness>, 2> kCompletenessNames = {{
    {"complete", RecognitionCompleteness::Complete},
    {"incomplete", RecognitionCompleteness::Incomplete},
}};

// Decodes just the two keys needed for ordering and for the id check, so a pass over many files
// does not keep their texts in memory.
json::Decoded<DictationHeader> decode_dictation_header(const json::Value& value) {
  DictationHeader header;
  json::ObjectReader reader(value);
  reader.required("id", header.id);
  reader.required("createdAt", header.created_at);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return header;
}

// Reads `count` ASCII digits at `text[at]` as a number.
std::optional<int> read_digits(std::string_view text, std::size_t at, std::size_t count) {
  // A range that runs past the end gives none, so the parser can pass offsets without checking the
  // length first.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table. The parser tests the month earlier in the
// same condition, and that order must stay.
int days_in_month_of(int year, int month) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int year, int month, int day) {
  // The year is counted from March, so that a leap day falls at its very end; January and February
  // therefore belong to the year before. For 1970-01-01, y is 1969, era 4, year_of_era 369,
  // day_of_year 306 and day_of_era 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so a negative year is shifted first to round down: January of
  // year 0 has y = -1, which gives era -1 and year_of_era 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t year_of_era = y - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31
  // for April, 61 for May.
  std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Walks the dictation folder in directory order and hands `visit` every entry whose extension
// is "json"; `visit` may stop the walk with an error.
Result<void> walk_dictation_folder(const DataStore& store, const std::function<Result<void>(const fs::path&)>& visit) {
  fs::path folder = data_root(store) / "dictations";
  std::error_code error;
  // A folder that does not exist sets the error too, so it is reported as a failure and not as an
  // empty history.
  fs::directory_iterator it(folder, error);
  if (error) return fail("Cannot list dictation history: " + error.message());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // The comparison is exact: "a.JSON" is skipped, and so is a file named just ".json", which has
    // no extension.
    if (it->path().extension().native() != ".json") continue;
    MURMLET_TRY_VOID(visit(it->path()));
  }
  // A failed step leaves the iterator at its end with the error set.
  if (error) return fail("Cannot inspect dictation history: " + error.message());
  return ok();
}

// The record id that a record file's name carries.
Result<std::string> record_id_of_file(const fs::path& path) {
  // Only the last extension is removed, so "a.b.json" gives "a.b", which must then pass the id
  // check.
  std::string stem = path.stem().native();
  if (!is_valid_utf8(stem)) return fail("A dictation filename is invalid.");
  MURMLET_TRY_VOID(validate_record_id(stem));
  return stem;
}

// The defaulted comparison follows member order: the time decides first, and the id only breaks
// ties. Swapping the members would sort the history by id.
struct ListingKey {
  UtcInstant at;
  std::string id;

  auto operator<=>(const ListingKey&) const = default;
};

}  // namespace

std::optional<UtcInstant> parse_rfc3339_instant(std::string_view text) {
  // 0000-00-00T00:00:00 is 19 bytes; the offset needs at least one more.
  if (text.size() < 20) return std::nullopt;
  auto year = read_digits(text, 0, 4);
  auto month = read_digits(text, 5, 2);
  auto day = read_digits(text, 8, 2);
  auto hour = read_digits(text, 11, 2);
  auto minute = read_digits(text, 14, 2);
  auto second = read_digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  char separator = text[10];
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month_of(*year, *month)) return std::nullopt;
  // A leap second (60) is the first instant of the next minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t at = 19;
  std::uint32_t nanoseconds = 0;
  if (text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are still consumed but not added, which keeps the value below
      // 1,000,000,000 and within 32 bits.
      if (digits < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // multiplications by ten make it 250,000,000.
    for (std::size_t i = digits; i < 9; ++i) nanoseconds *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (at >= text.size()) return std::nullopt;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    auto offset_hour = read_digits(text, at + 1, 2);
    auto offset_minute = read_digits(text, at + 4, 2);
    // Reading text[at + 3] is within bounds here because the minute digits after it were read
    // successfully, and the tests run left to right.
    if (!offset_hour || !offset_minute || text[at + 3] != ':') return std::nullopt;
    if (*offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    offset_seconds = (*offset_hour * 60 + *offset_minute) * 60;
    if (text[at] == '-') offset_seconds = -offset_seconds;
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (at != text.size()) return std::nullopt;

  // For "2026-01-05T09:03:07.25+02:00" the date is day 20458, so the local seconds are
  // 1,767,603,787; subtracting the offset of 7,200 gives 1,767,596,587. Instants written with
  // different offsets thus compare correctly.
  std::int64_t seconds = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
  return UtcInstant{seconds - offset_seconds, nanoseconds};
}

fs::path dictation_record_path(const DataStore& store, std::string_view id) {
  return data_root(store) / "dictations" / (std::string(id) + ".json");
}

json::Record serialize_dictation_record(const DictationRecord& record) {
  json::Record value;
  value["id"] = record.id;
  value["createdAt"] = record.created_at;
  value["raw"] = record.raw;
  value["published"] = record.published;
  value["targetApp"] = json::text_or_null(record.target_app);
  value["preModelText"] = json::text_or_null(record.pre_model_text);
  value["publicationStage"] = json::text_or_null(record.publication_stage);
  value["guardReason"] = json::text_or_null(record.guard_reason);
  value["cleanupStatus"] = json::text_or_null(record.cleanup_status);
  value["recognitionCompleteness"] =
      json::enum_text<RecognitionCompleteness>(record.recognition_completeness, kCompletenessNames);
  value["recognitionWarnings"] = record.recognition_warnings;
  return value;
}

// The keys must match those of serialize_dictation_record. Null is accepted just for the five
// optional texts, which the serializer writes as null when they are absent.
json::Decoded<DictationRecord> decode_dictation_record(const json::Value& value) {
  DictationRecord record;
  json::ObjectReader reader(value);
  reader.required("id", record.id);
  reader.required("createdAt", record.created_at);
  reader.required("raw", record.raw);
  reader.required("published", record.published);
  reader.optional("targetApp", record.target_app, json::Null::Allowed);
  reader.optional("preModelText", record.pre_model_text, json::Null::Allowed);
  reader.optional("publicationStage", record.publication_stage, json::Null::Allowed);
  reader.optional("guardReason", record.guard_reason, json::Null::Allowed);
  reader.optional("cleanupStatus", record.cleanup_status, json::Null::Allowed);
  reader.optional("recognitionCompleteness", record.recognition_completeness, kCompletenessNames);
  reader.optional("recognitionWarnings", record.recognition_warnings);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return record;
}

Result<void> write_dictation_record(const DataStore& store, const fs::path& path, const DictationRecord& record) {
  return write_json_record_file(store, path, serialize_dictation_record(record));
}

Result<DictationHeader> read_dictation_header(const DataStore& store, const fs::path& path) {
  return read_confined_data_file<DictationHeader>(store, path, &decode_dictation_header);
}

Result<DictationRecord> read_dictation_record(const DataStore& store, std::string_view id) {
  // The id may come from a command; it names a file only once it is a plain record id.
  MURMLET_TRY_VOID(validate_record_id(id));
  fs::path path = dictation_record_path(store, id);
  DictationRecord record = MURMLET_TRY(read_confined_data_file<DictationRecord>(store, path, &decode_dictation_record));
  // Catches a file that was copied or renamed to another id, whose content would otherwise be
  // returned under the wrong name.
  if (record.id != id) return fail("The dictation record has a mismatched identifier.");
  MURMLET_TRY_VOID(check_text_limit(record.raw, "Raw dictation"));
  MURMLET_TRY_VOID(check_text_limit(record.published, "Published dictation"));
  return record;
}

Result<std::vector<DictationFile>> list_dictation_files(const DataStore& store) {
  MURMLET_TRY_VOID(confine_data_path(store, data_root(store) / "dictations"));
  std::vector<DictationFile> files;
  MURMLET_TRY_VOID(walk_dictation_folder(store, [&](const fs::path& path) -> Result<void> {
    std::string id = MURMLET_TRY(record_id_of_file(path));
    MURMLET_TRY_VOID(confine_data_path(store, path));
    DictationHeader header = MURMLET_TRY(read_dictation_header(store, path));
    if (header.id != id) return fail("A dictation record has a mismatched identifier.");
    files.push_back({std::move(id), path});
    return ok();
  }));
  return files;
}

Result<std::vector<DictationRecord>> scan_dictation_history(const DataStore& store, std::size_t limit) {
  return dictation_history_detail::scan_dictation_history(store, limit, kDictationScanFileLimit);
}

Result<std::vector<DictationRecord>> dictation_history_detail::scan_dictation_history(const DataStore& store,
                                                                                      std::size_t limit,
                                                                                      std::size_t file_limit) {
  // Returns before the lock and the folder are touched, so a limit of 0 succeeds even when the
  // folder is missing.
  if (limit == 0) return std::vector<DictationRecord>{};
  const std::size_t keep = std::min(limit, kDictationScanMaxRecords);
  // Held until the function returns, so both passes run under one lock and the
  // read_dictation_record calls at the end have the lock they require.
  auto guard = MURMLET_TRY(lock_data_store(store));

  // The `keep` newest keys: a min-heap whose top is the oldest key kept so far.
  std::priority_queue<ListingKey, std::vector<ListingKey>, std::greater<>> newest;
  std::size_t files = 0;
  MURMLET_TRY_VOID(walk_dictation_folder(store, [&](const fs::path& path) -> Result<void> {
    // Tested before the file is counted: with a file_limit of 2, two record files pass and the
    // third fails the scan.
    if (files >= file_limit) return fail("Dictation history exceeds the 20,000-record scan limit.");
    std::string id = MURMLET_TRY(record_id_of_file(path));
    DictationHeader header = MURMLET_TRY(read_dictation_header(store, path));
    if (header.id != id) return fail("A dictation record has a mismatched identifier.");
    auto created = parse_rfc3339_instant(header.created_at);
    if (!created) return fail("A dictation record has an invalid creation date.");
    newest.push({*created, std::move(id)});
    // Dropping the oldest key after each push keeps the heap at `keep` entries. With keep = 2 and
    // times 10, 30, 20, the third push evicts 10; the heap then yields 20, 30, which is reversed
    // to 30, 20.
    if (newest.size() > keep) newest.pop();
    ++files;
    return ok();
  }));

  std::vector<ListingKey> keys;
  keys.reserve(newest.size());
  while (!newest.empty()) {
    keys.push_back(newest.top());
    newest.pop();
  }
  std::reverse(keys.begin(), keys.end());  // the heap gave oldest first

  std::vector<DictationRecord> records;
  records.reserve(keys.size());
  // The full read repeats the id check and adds the text limits, so an oversized text fails the
  // scan only if its record is among those kept.
  for (const ListingKey& key : keys) records.push_back(MURMLET_TRY(read_dictation_record(store, key.id)));
  return records;
}

}  // namespace murmlet
