#pragma once
// The data folder toolkit: the store handle with its lock, confined paths, capped JSON reads
// and atomic writes, and the small rules every data file shares.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "json/json.h"
#include "json/json_decode.h"

namespace murmlet {

inline constexpr std::size_t kDataFileCapBytes = 33'554'432;  // 32 MiB, inclusive
inline constexpr std::size_t kTextFieldCapBytes = 2'097'152;  // 2 MiB, inclusive
inline constexpr std::size_t kRecordIdMaxBytes = 128;
inline constexpr std::string_view kTempFilePrefix = ".murmlet-";
inline constexpr std::string_view kTempFileSuffix = ".tmp";

// Handle of the data folder. Copies share the root, the store lock and the two counters.
struct DataStore {
  std::shared_ptr<const std::filesystem::path> root;  // canonical
  std::shared_ptr<PoisonableMutex<>> lock;            // guards no data; serialises read-modify-writes
  std::shared_ptr<std::atomic<std::uint64_t>> revision;
  // Raised only when doNotSaveDictations changes. A dictation is kept only when this did not move
  // while it ran; the revision above also moves with learned memory and deletions, which must
  // not cost the dictation under way its record.
  std::shared_ptr<std::atomic<std::uint64_t>> do_not_save_revision;
};

// A store over `canonical_root`, which must already be in canonical form.
DataStore make_data_store(std::filesystem::path canonical_root);

const std::filesystem::path& data_root(const DataStore& store);

using DataStoreGuard = LockGuard<std::monostate>;

// Taken around every read-modify-write of data files; released before publishing state.
Result<DataStoreGuard> lock_data_store(const DataStore& store);

// Succeeds when `path` lies inside the data folder and is not itself a symbolic link.
Result<void> confine_data_path(const DataStore& store, const std::filesystem::path& path);

// Reads one JSON document of at most 32 MiB. Does not confine. Generic values keep the last
// of repeated keys.
Result<json::Value> read_data_file_limited(const std::filesystem::path& path);

template <class T>
using RecordDecoder = std::expected<T, json::DecodeError> (*)(const json::Value&);

// The same read straight into one record type: repeated keys are refused, and a value of the
// wrong type is reported at its line and column.
template <class T>
Result<T> read_data_file_limited(const std::filesystem::path& path, RecordDecoder<T> decode);

Result<json::Value> read_confined_data_file(const DataStore& store, const std::filesystem::path& path);

template <class T>
Result<T> read_confined_data_file(const DataStore& store, const std::filesystem::path& path, RecordDecoder<T> decode) {
  MURMLET_TRY_VOID(confine_data_path(store, path));
  return read_data_file_limited(path, decode);
}

// Pretty JSON, saved atomically. Generic values come out with sorted keys, records in the
// order their writer built them.
Result<void> write_json_value_file(const DataStore& store, const std::filesystem::path& path, const json::Value& value);
Result<void> write_json_record_file(const DataStore& store, const std::filesystem::path& path,
                                    const json::Record& record);

// Replaces `path` with `bytes` so that a crash leaves either the old or the new contents:
// an exclusive temporary file beside it, written, flushed, renamed over it, folder flushed.
Result<void> save_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Whether `name` is one of our temporary file names (".murmlet-" + 32 hex digits + ".tmp").
bool is_data_temp_file_name(std::string_view name);

// A version-4 UUID as 32 lowercase hexadecimal digits.
std::string new_random_id();

// RFC 3339 UTC time, fractional seconds only when not zero: 2026-01-05T09:03:07.25Z.
std::string utc_timestamp_now();
std::string format_utc_timestamp(std::int64_t unix_seconds, std::uint32_t nanoseconds);

Result<void> check_text_limit(std::string_view text, std::string_view label);
Result<void> validate_record_id(std::string_view id);

enum class RecognitionCompleteness { Complete, Incomplete };

json::Value completeness_json_value(RecognitionCompleteness completeness);
std::optional<RecognitionCompleteness> parse_completeness(std::string_view text);

// MURMLET_<name>, else LANTERNWICK_<name>; an empty value counts as set.
std::optional<std::string> read_prefixed_env_var(std::string_view name);

// Not part of the interface: the pieces the typed reader is built from.
namespace store_detail {
Result<std::string> read_capped_bytes(const std::filesystem::path& path);
std::string_view strip_byte_order_mark(std::string_view bytes);
Error invalid_data_error(const std::filesystem::path& path, std::size_t line, std::size_t column);
Result<json::Value> parse_data_text(const std::filesystem::path& path, std::string_view text,
                                    json::DuplicateKeys duplicates);
}  // namespace store_detail

template <class T>
Result<T> read_data_file_limited(const std::filesystem::path& path, RecordDecoder<T> decode) {
  std::string bytes = MURMLET_TRY(store_detail::read_capped_bytes(path));
  std::string_view text = store_detail::strip_byte_order_mark(bytes);
  json::Value value = MURMLET_TRY(store_detail::parse_data_text(path, text, json::DuplicateKeys::Refuse));
  auto record = decode(value);
  if (!record) {
    json::ParseFailure place = json::locate_nearest_value(text, record.error().at);
    return std::unexpected(store_detail::invalid_data_error(path, place.line, place.column));
  }
  return std::move(*record);
}

}  // namespace murmlet
