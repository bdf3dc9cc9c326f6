/*
 * Reads, checks and rewrites the small JSON record of first-run setup, keeping a missing file
 * apart from a malformed one. A change to the download queue reads the record, edits the list in
 * memory and writes the whole record back, so the setup state lock has to span all three steps. A
 * separate pair of functions works on raw bytes, so that a caller can undo a change exactly, even
 * when the file did not parse.
 */
#include "setup/setup_progress.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "base/lock_ranks.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// A profile left out here would still be written by its name, but reading the file back would
// refuse it.
constexpr std::array<SetupProfile, 4> kProfiles = {SetupProfile::Accurate, SetupProfile::Balanced, SetupProfile::Light,
                                                   SetupProfile::Custom};

std::optional<SetupProfile> profile_named(std::string_view name) {
  for (SetupProfile profile : kProfiles) {
    if (setup_profile_name(profile) == name) return profile;
  }
  return std::nullopt;
}

}  // namespace

json::Decoded<SetupProfile> decode_setup_profile_json(const json::Value& value) {
  const std::string* name = value.get_ptr<const json::Value::string_t*>();
  // The size test comes before begin(), so an empty object is refused without touching an element.
  // {"light": 1} and objects with two keys are refused as well.
  if (name == nullptr && value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  }
  if (name != nullptr) {
    if (auto profile = profile_named(*name)) return *profile;
  }
  return std::unexpected(json::DecodeError{json::Pointer(), "expected accurate, balanced, light or custom"});
}

namespace {

json::Decoded<SetupProgress> decode_progress(const json::Value& value) {
  SetupProgress progress;
  json::ObjectReader reader(value);
  // Only this key is required: without the others the record has no profile and an empty queue.
  // Errors met on the way come out of finish().
  reader.required("seen", progress.seen);
  reader.optional("profile", progress.profile, decode_setup_profile_json, json::Null::Allowed);
  reader.optional("downloads", progress.downloads);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return progress;
}

Error parse_error(std::size_t line, std::size_t column, std::string_view reason) {
  while (reason.ends_with('.')) reason.remove_suffix(1);
  return Error{fmt::format("{} is not valid at line {}, column {}: {}.", kSetupProgressFileName, line, column, reason)};
}

Result<void> remove_download_locked(const fs::path& data_root, std::string_view id) {
  auto progress = MURMLET_TRY(read_setup_progress(data_root));
  if (!progress) return ok();
  std::erase(progress->downloads, id);
  // Written back even when nothing was queued, so the file is always in its own compact form.
  return write_setup_progress(data_root, *progress);
}

}  // namespace

Result<SetupStateGuard> lock_setup_state() {
  static PoisonableMutex<> setup_state_lock{lock_ranks::kSetupState};
  return lock_or_fail(setup_state_lock);
}

Result<std::optional<SetupProgress>> read_setup_progress(const fs::path& data_root) {
  fs::path path = data_root / kSetupProgressFileName;
  // Read like every other data file: a FIFO, a device or a link in its place is refused rather
  // than waited on or read without an end.
  if (auto entry = platform::file_status(path, platform::FollowLinks::No); !entry && entry.error().code == ENOENT) {
    // Only ENOENT counts as no record. Any other status error goes on to the read below instead of
    // passing for a fresh start.
    return std::optional<SetupProgress>();
  }
  auto bytes = MURMLET_TRY(store_detail::read_capped_bytes(path));

  auto value = json::parse_document(bytes, json::DuplicateKeys::Refuse);
  if (!value) return std::unexpected(parse_error(value.error().line, value.error().column, value.error().reason));
  auto progress = decode_progress(*value);
  if (!progress) {
    // The decode error knows only a place in the JSON tree, so the original bytes are searched to
    // turn it into a line and column.
    json::ParseFailure place = json::locate_nearest_value(bytes, progress.error().at);
    return std::unexpected(parse_error(place.line, place.column, json::describe(progress.error())));
  }
  return std::optional<SetupProgress>(std::move(*progress));
}

Result<void> write_setup_progress(const fs::path& data_root, const SetupProgress& progress) {
  json::Record record = json::Record::object();
  record["seen"] = progress.seen;
  record["profile"] = progress.profile ? json::Record(setup_profile_name(*progress.profile)) : json::Record();
  record["downloads"] = progress.downloads;
  auto text = json::write_compact(record);
  if (!text) return fail("The setup progress could not be saved because a model id is not valid text.");
  return save_file_atomically(data_root / kSetupProgressFileName, *text);
}

Result<std::optional<std::string>> read_setup_progress_bytes(const fs::path& data_root) {
  fs::path path = data_root / kSetupProgressFileName;
  if (auto entry = platform::file_status(path, platform::FollowLinks::No); !entry && entry.error().code == ENOENT) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(MURMLET_TRY(store_detail::read_capped_bytes(path)));
}

Result<void> restore_setup_progress_bytes(const fs::path& data_root, const std::optional<std::string>& bytes) {
  fs::path path = data_root / kSetupProgressFileName;
  // A present but empty string is put back as an empty file; only nullopt leads to removal.
  if (bytes) return save_file_atomically(path, *bytes);
  auto removed = platform::remove_file(path);
  if (!removed && removed.error().code != ENOENT) return fail(platform::error_text(removed.error()));
  return ok();
}

Result<bool> add_setup_download(const fs::path& data_root, std::string_view id) {
  auto progress = MURMLET_TRY(read_setup_progress(data_root));
  if (!progress) return false;
  // True means the id is in the queue, not that it was added: with a, b queued, adding a writes
  // nothing and keeps its place, while adding c gives a, b, c.
  if (std::ranges::find(progress->downloads, id) != progress->downloads.end()) return true;
  progress->downloads.emplace_back(id);
  MURMLET_TRY_VOID(write_setup_progress(data_root, *progress));
  return true;
}

Result<void> remove_setup_download(const fs::path& data_root, std::string_view id) {
  // The guard lives until the return, so read, erase and write all happen under one hold of the
  // lock.
  auto guard = MURMLET_TRY(lock_setup_state());
  return remove_download_locked(data_root, id);
}

}  // namespace murmlet
