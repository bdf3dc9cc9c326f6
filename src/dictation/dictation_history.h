#pragma once
// Saved dictations: one JSON file per dictation in the data folder's "dictations" folder, named
// by the record id plus ".json"; written, read and listed newest first.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "store/store.h"

namespace murmlet {

// A scan reads at most this many record files before it gives up.
inline constexpr std::size_t kDictationScanFileLimit = 20'000;
// A scan returns at most this many records, whatever the caller asks for.
inline constexpr std::size_t kDictationScanMaxRecords = 100;

// Keys in this order in the file.
struct DictationRecord {
  std::string id;
  std::string created_at;  // RFC 3339 date-time with offset
  std::string raw;         // the recognized text before cleanup
  std::string published;   // the text that was published
  std::optional<std::string> target_app;
  std::optional<std::string> pre_model_text;
  std::optional<std::string> publication_stage;
  std::optional<std::string> guard_reason;
  std::optional<std::string> cleanup_status;
  RecognitionCompleteness recognition_completeness = RecognitionCompleteness::Complete;
  std::vector<std::string> recognition_warnings;

  bool operator==(const DictationRecord&) const = default;
};

// The two keys a listing needs; every other key of the file is ignored.
struct DictationHeader {
  std::string id;
  std::string created_at;
};

struct DictationFile {
  std::string id;
  std::filesystem::path path;
};

// A point in time as seconds and nanoseconds since the Unix epoch, UTC.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  auto operator<=>(const UtcInstant&) const = default;
};

// An RFC 3339 date-time with its offset ("2026-01-05T09:03:07.25+02:00"); none for any other
// text. Digits past the ninth of the fraction are dropped.
std::optional<UtcInstant> parse_rfc3339_instant(std::string_view text);

// The data folder's "dictations" folder joined with `id` + ".json"; the id is not checked.
std::filesystem::path dictation_record_path(const DataStore& store, std::string_view id);

// Every key, in file order, with null for an absent optional; also the form of command results.
json::Record serialize_dictation_record(const DictationRecord& record);
json::Decoded<DictationRecord> decode_dictation_record(const json::Value& value);

// Writes `record` as pretty JSON, atomically, to `path` inside the data folder. The caller holds
// the store lock.
Result<void> write_dictation_record(const DataStore& store, const std::filesystem::path& path,
                                    const DictationRecord& record);

Result<DictationHeader> read_dictation_header(const DataStore& store, const std::filesystem::path& path);

// The record named `id`; its stored id must match and its texts must keep the text limit. The
// caller holds the store lock.
Result<DictationRecord> read_dictation_record(const DataStore& store, std::string_view id);

// Every valid record file, in directory order, without a count limit. The caller holds the store
// lock.
Result<std::vector<DictationFile>> list_dictation_files(const DataStore& store);

// The newest min(limit, 100) records, newest first (for equal times the greater id first). One bad
// file fails the whole scan. Takes the store lock.
Result<std::vector<DictationRecord>> scan_dictation_history(const DataStore& store, std::size_t limit);

// Not part of the interface: the scan with its file limit as an argument, so that tests can reach
// the limit without writing 20,000 files.
namespace dictation_history_detail {
Result<std::vector<DictationRecord>> scan_dictation_history(const DataStore& store, std::size_t limit,
                                                            std::size_t file_limit);
}  // namespace dictation_history_detail

}  // namespace murmlet
