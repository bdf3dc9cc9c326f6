/*
 * Moves JSON between the data folder and memory. A read settles the file's kind and size, drops a
 * byte order mark and then parses; a write checks confinement, serialises, checks the size cap and
 * hands over to save_file_atomically. Confinement belongs to the functions that take a DataStore,
 * so callers of read_data_file_limited or save_file_atomically must have checked the path
 * themselves. The readers and writers do not take the store lock, so a read-modify-write has to
 * hold the guard from lock_data_store across both halves.
 */
#include "store/store.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>

#include "base/fatal.h"
#include "base/lock_ranks.h"
#include "base/path_components.h"
#include "base/text_utf8.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;
using platform::error_text;
using platform::FileKind;
using platform::FollowLinks;

// A second call for the same root yields a separate lock and separate counters, so code that must
// exclude each other has to share copies of one handle.
DataStore make_data_store(fs::path canonical_root) {
  return DataStore{
      .root = std::make_shared<const fs::path>(std::move(canonical_root)),
      .lock = std::make_shared<PoisonableMutex<>>(lock_ranks::kDataStore),
      .revision = std::make_shared<std::atomic<std::uint64_t>>(0),
      .do_not_save_revision = std::make_shared<std::atomic<std::uint64_t>>(0),
  };
}

const fs::path& data_root(const DataStore& store) { return *store.root; }

Result<DataStoreGuard> lock_data_store(const DataStore& store) {
  auto guard = lock(*store.lock);
  if (!guard) return fail("The data store lock was interrupted. Restart the app before saving.");
  return std::move(*guard);
}

// The component prefix test alone would accept root/../x, so the resolved path is tested against
// the root as well.
Result<void> confine_data_path(const DataStore& store, const fs::path& path) {
  const fs::path& root = data_root(store);
  if (!path_starts_with(path, root)) return fail("The requested path is outside the app data directory.");

  fs::path target = path;
  if (!platform::file_status(path, FollowLinks::Yes)) {
    if (!path.has_relative_path()) return fail("The data path has no parent.");
    target = path.parent_path();
  }
  auto canonical = platform::canonical_path(target);
  if (!canonical) return fail("Cannot resolve the app data path: " + error_text(canonical.error()));
  if (!path_starts_with(*canonical, root)) return fail("The app data path points outside its owned directory.");

  // Looks at the entry itself. A link whose target lies inside the folder passes the test above,
  // and a dangling one was judged by its parent, so both are refused only here.
  auto own = platform::file_status(path, FollowLinks::No);
  if (own && own->kind == FileKind::SymbolicLink) {
    return fail("Linked files cannot be modified through the app data store.");
  }
  return ok();
}

namespace store_detail {

Result<std::string> read_capped_bytes(const fs::path& path) {
  // Only a regular file is read, and the open neither follows a final link nor waits: a FIFO in
  // a data file's place would otherwise hold the read, and the start with it, for good.
  auto not_regular = [&] { return fail("Cannot read " + path.string() + ": it is not a regular file."); };
  auto entry = platform::file_status(path, FollowLinks::No);
  if (!entry) return fail("Cannot read " + path.string() + ": " + error_text(entry.error()));
  if (entry->kind != FileKind::Regular) return not_regular();
  auto file = platform::open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (file.error().code == ELOOP) return not_regular();  // replaced by a link since the look
    return fail("Cannot read " + path.string() + ": " + error_text(file.error()));
  }
  // The entry may have been swapped between the first look and the open, so kind and size are
  // taken from the open descriptor. The non-blocking open also succeeds on a FIFO, which this
  // check then turns away.
  auto status = platform::open_file_status(*file);
  if (!status) return fail("Cannot inspect data file: " + error_text(status.error()));
  if (status->kind != FileKind::Regular) return not_regular();
  if (status->size_bytes > kDataFileCapBytes) return fail("A data file exceeds the 32 MiB limit.");
  // One byte past the cap tells a file that grew after it was measured.
  auto bytes = platform::read_up_to(*file, kDataFileCapBytes + 1);
  if (!bytes) return fail("Cannot read data file: " + error_text(bytes.error()));
  if (bytes->size() > kDataFileCapBytes) return fail("A data file exceeds the 32 MiB limit.");
  return std::move(*bytes);
}

// The result points into the caller's buffer, which must outlive it. Only one leading mark is
// removed.
std::string_view strip_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

// Only the file name goes into the message, not its folder, and it is made valid UTF-8 first
// because a file name may hold arbitrary bytes.
Error invalid_data_error(const fs::path& path, std::size_t line, std::size_t column) {
  return Error{fmt::format("Invalid data in {} at line {}, column {}. The original file was preserved.",
                           lossy_utf8(path.filename().native()), line, column)};
}

Result<json::Value> parse_data_text(const fs::path& path, std::string_view text, json::DuplicateKeys duplicates) {
  auto value = json::parse_document(text, duplicates);
  if (!value) return std::unexpected(invalid_data_error(path, value.error().line, value.error().column));
  return std::move(*value);
}

}  // namespace store_detail

// The bytes stay in a local because the stripped view points into them while parsing.
Result<json::Value> read_data_file_limited(const fs::path& path) {
  std::string bytes = MURMLET_TRY(store_detail::read_capped_bytes(path));
  return store_detail::parse_data_text(path, store_detail::strip_byte_order_mark(bytes), json::DuplicateKeys::KeepLast);
}

Result<json::Value> read_confined_data_file(const DataStore& store, const fs::path& path) {
  MURMLET_TRY_VOID(confine_data_path(store, path));
  return read_data_file_limited(path);
}

namespace {

// Both checks come before anything touches the disk, so a refused write leaves the existing file
// as it was. The cap equals the one on reading, so a file saved here is never too large to be read
// back.
Result<void> write_pretty_text(const fs::path& path, const std::optional<std::string>& text) {
  if (!text) return fail("Could not serialize app data.");
  if (text->size() > kDataFileCapBytes) return fail("The data file exceeds the 32 MiB limit.");
  return save_file_atomically(path, *text);
}

}  // namespace

Result<void> write_json_value_file(const DataStore& store, const fs::path& path, const json::Value& value) {
  MURMLET_TRY_VOID(confine_data_path(store, path));
  return write_pretty_text(path, json::write_pretty(value));
}

Result<void> write_json_record_file(const DataStore& store, const fs::path& path, const json::Record& record) {
  MURMLET_TRY_VOID(confine_data_path(store, path));
  return write_pretty_text(path, json::write_pretty(record));
}

Result<void> save_file_atomically(const fs::path& path, std::string_view bytes) {
  if (!path.has_relative_path() || path.parent_path().empty()) {
    return fail("The destination has no parent directory.");
  }
  fs::path parent = path.parent_path();
  auto parent_status = platform::file_status(parent, FollowLinks::Yes);
  if (!parent_status || parent_status->kind != FileKind::Directory) {
    return fail("The destination directory does not exist.");
  }
  // A rename would replace the link itself and leave its target unchanged, so a linked destination
  // is refused.
  auto existing = platform::file_status(path, FollowLinks::No);
  if (existing && existing->kind == FileKind::SymbolicLink) return fail("Cannot overwrite a linked destination file.");

  // The temporary file sits in the destination's own folder because a rename cannot cross file
  // systems.
  fs::path temporary = parent / fmt::format("{}{}{}", kTempFilePrefix, new_random_id(), kTempFileSuffix);
  // Data files are private to the user, whatever the file-creation mask says.
  auto file = platform::open_path(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return fail("Cannot create a temporary data file: " + error_text(file.error()));

  // Removal is best effort: its result is ignored so that the caller sees the error that stopped
  // the save.
  auto discard = [&](std::string message) {
    (void)platform::remove_file(temporary);
    return fail(std::move(message));
  };
  if (auto written = platform::write_all(*file, bytes); !written) {
    return discard("Cannot save data: " + error_text(written.error()));
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name pointing at an incomplete file.
  if (auto synced = platform::sync_file(*file); !synced)
    return discard("Cannot save data: " + error_text(synced.error()));
  if (auto closed = platform::close_file(*file); !closed)
    return discard("Cannot save data: " + error_text(closed.error()));
  if (auto renamed = platform::rename_path(temporary, path); !renamed) {
    return discard("Cannot replace the saved file: " + error_text(renamed.error()));
  }

  // The new contents are already in place here. A failure from now on means the rename may not
  // survive a crash, not that the old file is still there, and no temporary file is left to
  // discard.
  auto folder = platform::open_path(parent, O_RDONLY | O_DIRECTORY);
  if (!folder) return fail("Cannot flush the saved directory: " + error_text(folder.error()));
  if (auto synced = platform::sync_file(*folder); !synced) {
    return fail("Cannot flush the saved directory: " + error_text(synced.error()));
  }
  return ok();
}

// The exact length, 9 + 32 + 4 = 45 characters, is checked first, which keeps the substr below in
// range. Uppercase hex digits are refused, since new_random_id writes lowercase.
bool is_data_temp_file_name(std::string_view name) {
  if (name.size() != kTempFilePrefix.size() + 32 + kTempFileSuffix.size()) return false;
  if (!name.starts_with(kTempFilePrefix) || !name.ends_with(kTempFileSuffix)) return false;
  for (char c : name.substr(kTempFilePrefix.size(), 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_random_id() {
  auto uuid = platform::random_uuid_v4();
  if (!uuid) {
    // Without entropy no identifier or temporary name can be trusted to be unique.
    end_process_after_fault("Murmlet cannot read the system's random source: " + error_text(uuid.error()));
  }
  return uuid_hex(*uuid);
}

std::string format_utc_timestamp(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                 utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanoseconds != 0) {
    // Padding to nine digits keeps the leading zeros: 50,000,000 ns becomes "050000000", trimmed
    // to "05" and written as ".05". The value must be below 1,000,000,000, or a tenth digit would
    // change its meaning.
    std::string fraction = fmt::format("{:09}", nanoseconds);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  text += 'Z';
  return text;
}

std::string utc_timestamp_now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return format_utc_timestamp(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

// The size is counted in bytes, not characters, so "é" in UTF-8 uses two. `label` opens the
// message and should name the field as the user knows it.
Result<void> check_text_limit(std::string_view text, std::string_view label) {
  if (text.size() > kTextFieldCapBytes || text.find('\0') != std::string_view::npos) {
    return fail(fmt::format("{} exceeds the 2 MiB text limit or contains a null character.", label));
  }
  return ok();
}

// Neither a dot nor a slash is allowed, so an accepted identifier cannot form ".." or add a path
// component. An identifier of 128 bytes passes; an empty one or one of 129 fails.
Result<void> validate_record_id(std::string_view id) {
  bool fits = !id.empty() && id.size() <= kRecordIdMaxBytes;
  for (char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    fits = fits && allowed;
  }
  if (!fits) return fail("Invalid record identifier.");
  return ok();
}

json::Value completeness_json_value(RecognitionCompleteness completeness) {
  return completeness == RecognitionCompleteness::Complete ? "complete" : "incomplete";
}

// Accepts exactly the two words completeness_json_value writes, case included; for other text the
// caller decides what an empty result means.
std::optional<RecognitionCompleteness> parse_completeness(std::string_view text) {
  if (text == "complete") return RecognitionCompleteness::Complete;
  if (text == "incomplete") return RecognitionCompleteness::Incomplete;
  return std::nullopt;
}

std::optional<std::string> read_prefixed_env_var(std::string_view name) {
  // getenv takes a C string, so a name with an embedded null would be cut short and look up a
  // different variable.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  for (std::string_view prefix : {"MURMLET_", "LANTERNWICK_"}) {
    std::string variable = std::string(prefix) + std::string(name);
    // The value is copied at once because a later change to the environment may invalidate
    // getenv's pointer.
    if (const char* value = std::getenv(variable.c_str())) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace murmlet
