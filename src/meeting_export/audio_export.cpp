#include "meeting_export/audio_export.h"

#include <fcntl.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/path_components.h"
#include "meetings/meeting_record.h"
#include "platform/file_reading.h"
#include "platform/file_tree.h"

namespace murmlet {

namespace fs = std::filesystem;
using platform::error_text;
using platform::FileKind;
using platform::FollowLinks;

namespace {

constexpr std::string_view kStopRecordingFirst = "Stop the recording before exporting its audio.";
constexpr std::string_view kNoSavedAudio = "This meeting has no saved audio for the selected source.";
constexpr std::string_view kNotWav =
    "The saved audio for this meeting is not in WAV format, so it cannot be exported as an original WAV recording.";
constexpr std::string_view kOwnMedia = "The export destination is original meeting media. Choose a different filename.";
constexpr std::string_view kIncompleteCopy = "The exported audio is incomplete. The original recording was preserved.";

bool is_recording_status(std::string_view status) {
  return status == meeting_status::kRecording || status == meeting_status::kFinalizing;
}

// "wav" in any letter case; the extension of ".wav" alone is none, as a name that is all
// extension is a hidden file's name.
bool has_wav_extension(const fs::path& path) {
  std::string extension = path.filename().extension().string();
  if (extension.size() != 4 || extension[0] != '.') return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(extension[1]) == 'w' && lower(extension[2]) == 'a' && lower(extension[3]) == 'v';
}

// Every file an export may never replace: the exported track, the three standard tracks, the
// converted file of an import, and whatever older or imported media the record points to.
std::vector<fs::path> own_media_of(const DataStore& store, const MeetingRecord& record, const fs::path& source) {
  std::vector<fs::path> media{source};
  if (auto tracks = meeting_audio_paths(store, record.detail.id)) {
    media.insert(media.end(), {tracks->mixed, tracks->microphone, tracks->system});
  }
  media.push_back(data_root(store) / "meetings" / (record.detail.id + ".import.wav"));
  for (const auto* linked :
       {&record.legacy_audio, &record.legacy_microphone_audio, &record.legacy_system_audio, &record.source_media}) {
    if (*linked) media.push_back(**linked);
  }
  return media;
}

struct ExportSource {
  fs::path path;
  std::vector<fs::path> own_media;
};

// Under the store lock: the record read again, so that a recording started since the first load
// is still refused, and the paths of its media. The lock is released before any copying.
Result<ExportSource> locate_export_source(const DataStore& store, std::string_view id) {
  auto guard = MURMLET_TRY(lock_data_store(store));
  MeetingRecord record = MURMLET_TRY(read_meeting_record(store, id));
  if (is_recording_status(record.detail.status)) return fail(std::string(kStopRecordingFirst));
  fs::path source = MURMLET_TRY(meeting_source_audio_path(store, record, MeetingTrack::Mixed));
  if (!platform::is_regular_file_following_links(source)) return fail(std::string(kNoSavedAudio));
  return ExportSource{source, own_media_of(store, record, source)};
}

// Whether `folder` lies inside the legacy data folder a migration record names, as it was
// stored or as it resolves now: a legacy root recorded through a symbolic link would otherwise
// never match the canonical folder it leads to.
bool inside_legacy_root(const fs::path& folder, const fs::path& legacy_root) {
  if (path_starts_with(folder, legacy_root)) return true;
  auto resolved = platform::canonical_path(legacy_root);
  return resolved && path_starts_with(folder, *resolved);
}

Result<void> check_migration_records(const DataStore& store, const fs::path& canonical_parent) {
  fs::path migrations = data_root(store) / "migrations";
  auto entries = platform::list_folder(migrations);
  if (!entries) return fail("Cannot inspect legacy data protection: " + error_text(entries.error()));
  for (const platform::FolderEntry& entry : *entries) {
    if (fs::path(entry.name).extension() != ".json") continue;
    json::Value document = MURMLET_TRY(read_confined_data_file(store, migrations / entry.name));
    if (!document.is_object()) continue;
    auto found = document.find("sourceRoot");
    if (found == document.end() || !found->is_string()) continue;
    if (inside_legacy_root(canonical_parent, fs::path(found->get<std::string>()))) {
      return fail("Choose an export destination outside the original legacy data directory.");
    }
  }
  return ok();
}

// Ends a failed copy after the temporary file exists: the temporary goes, and whatever stood at
// the destination stays as it was.
Error discard_temporary(const fs::path& temporary, std::string message) {
  (void)platform::remove_file(temporary);
  return Error{std::move(message)};
}

Result<std::uint64_t> copy_into_place(platform::UniqueFd& source, std::uint64_t expected_size,
                                      const fs::path& temporary, platform::UniqueFd& output,
                                      const fs::path& destination, const AudioCopyCalls& calls) {
  // One buffer for the whole file, so memory stays flat however long the recording is.
  std::vector<char> buffer(kAudioExportBufferBytes);
  std::uint64_t copied = 0;
  for (;;) {
    auto got = calls.read_source(source, buffer.data(), buffer.size());
    if (!got)
      return std::unexpected(discard_temporary(temporary, "Cannot copy the meeting audio: " + error_text(got.error())));
    if (*got == 0) break;
    auto written = calls.write_temporary(output, std::string_view(buffer.data(), *got));
    if (!written) {
      return std::unexpected(
          discard_temporary(temporary, "Cannot copy the meeting audio: " + error_text(written.error())));
    }
    copied += *got;
  }
  if (auto synced = calls.sync_temporary(output); !synced) {
    return std::unexpected(discard_temporary(temporary, "Cannot save data: " + error_text(synced.error())));
  }
  if (auto closed = platform::close_file(output); !closed) {
    return std::unexpected(discard_temporary(temporary, "Cannot save data: " + error_text(closed.error())));
  }
  // The file system's own count of what landed, not a second read of the copy.
  auto written_status = calls.inspect_temporary(temporary);
  if (!written_status) {
    return std::unexpected(
        discard_temporary(temporary, "Cannot verify the exported audio: " + error_text(written_status.error())));
  }
  if (copied != expected_size || written_status->size_bytes != expected_size) {
    return std::unexpected(discard_temporary(temporary, std::string(kIncompleteCopy)));
  }
  if (auto renamed = calls.rename_into_place(temporary, destination); !renamed) {
    return std::unexpected(
        discard_temporary(temporary, "Cannot replace the saved file: " + error_text(renamed.error())));
  }
  return copied;
}

}  // namespace

AudioCopyCalls platform_audio_copy_calls() {
  return AudioCopyCalls{
      .read_source = [](const platform::UniqueFd& file, void* buffer,
                        std::size_t size) { return platform::read_chunk(file, buffer, size); },
      .write_temporary = [](const platform::UniqueFd& file,
                            std::string_view bytes) { return platform::write_all(file, bytes); },
      .sync_temporary = [](const platform::UniqueFd& file) { return platform::sync_file(file); },
      .inspect_temporary = [](const fs::path& path) { return platform::file_status(path, FollowLinks::No); },
      .rename_into_place = [](const fs::path& from, const fs::path& to) { return platform::rename_path(from, to); },
  };
}

Result<void> check_export_destination(const DataStore& store, const fs::path& destination) {
  if (!destination.has_relative_path()) return fail("Choose an export destination.");
  auto parent = platform::canonical_path(destination.parent_path());
  if (!parent) return fail("Cannot open export directory: " + error_text(parent.error()));
  if (path_starts_with(*parent, data_root(store))) {
    return fail("Choose an export destination outside the app data directory.");
  }
  return check_migration_records(store, *parent);
}

Result<fs::path> resolve_export_destination(const fs::path& destination) {
  auto resolved = platform::canonical_path(destination);
  if (!resolved) return fail("Cannot resolve export destination: " + error_text(resolved.error()));
  return std::move(*resolved);
}

bool same_file(const fs::path& a, const fs::path& b) {
  auto canonical_a = platform::canonical_path(a);
  auto canonical_b = platform::canonical_path(b);
  if (canonical_a && canonical_b && *canonical_a == *canonical_b) return true;
  auto status_a = platform::file_status(a, FollowLinks::Yes);
  auto status_b = platform::file_status(b, FollowLinks::Yes);
  return status_a && status_b && status_a->device == status_b->device && status_a->inode == status_b->inode;
}

Result<std::uint64_t> copy_meeting_audio_safely(const fs::path& source, const fs::path& destination,
                                                const AudioCopyCalls& calls) {
  if (!destination.has_relative_path() || destination.parent_path().empty()) {
    return fail("The destination has no parent directory.");
  }
  fs::path folder = destination.parent_path();
  auto folder_status = platform::file_status(folder, FollowLinks::Yes);
  if (!folder_status || folder_status->kind != FileKind::Directory) {
    return fail("The destination directory does not exist.");
  }
  auto existing = platform::file_status(destination, FollowLinks::No);
  if (existing && existing->kind == FileKind::SymbolicLink) return fail("Cannot overwrite a linked destination file.");

  // Only a regular file: a FIFO put in the track's place would hold the copy forever.
  auto input = platform::open_regular_file(source, FollowLinks::Yes);
  if (!input) return fail("Cannot read the saved meeting audio: " + error_text(input.error()));
  auto source_status = platform::open_file_status(*input);
  if (!source_status) return fail("Cannot inspect the saved meeting audio: " + error_text(source_status.error()));
  platform::advise_sequential_read(*input);

  fs::path temporary = folder / (std::string(kTempFilePrefix) + new_random_id() + std::string(kTempFileSuffix));
  // The user's own file outside the data folder: it gets the permissions the user's mask gives
  // new files, not the source's private ones.
  auto output = platform::create_exclusive_file(temporary, 0666);
  if (!output) return fail("Cannot create a temporary data file: " + error_text(output.error()));

  std::uint64_t copied =
      MURMLET_TRY(copy_into_place(*input, source_status->size_bytes, temporary, *output, destination, calls));

  // After the rename the destination already holds the whole copy; this only makes it durable.
  if (auto synced = platform::sync_folder(folder); !synced) {
    return fail("Cannot flush the saved directory: " + error_text(synced.error()));
  }
  return copied;
}

Result<std::uint64_t> export_meeting_audio_file(const MeetingLibraryContext& meetings, std::string_view id,
                                                const fs::path& destination) {
  const DataStore& store = meetings.store;
  MeetingRecord loaded = MURMLET_TRY(load_meeting_record(meetings, id));
  if (is_recording_status(loaded.detail.status)) return fail(std::string(kStopRecordingFirst));
  MURMLET_TRY_VOID(check_export_destination(store, destination));

  ExportSource source = MURMLET_TRY(locate_export_source(store, id));
  if (!has_wav_extension(source.path)) return fail(std::string(kNotWav));

  auto source_status = platform::file_status(source.path, FollowLinks::Yes);
  if (!source_status) return fail("Cannot inspect the saved meeting audio: " + error_text(source_status.error()));
  if (source_status->size_bytes == 0) return fail(std::string(kNoSavedAudio));

  if (platform::exists_following_links(destination)) {
    fs::path resolved = MURMLET_TRY(resolve_export_destination(destination));
    for (const fs::path& medium : source.own_media) {
      if (same_file(resolved, medium)) return fail(std::string(kOwnMedia));
    }
  }
  return copy_meeting_audio_safely(source.path, destination);
}

}  // namespace murmlet
