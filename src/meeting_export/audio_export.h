#pragma once
// Export of a meeting's recording as a byte-for-byte copy of its saved mixed WAV track, to a
// file the user chose outside the data folder, and the destination checks that every meeting
// export shares. The copy goes through a temporary file beside the destination that is verified
// before it replaces whatever was there, so the destination's name never shows half a file and
// the meeting's own media are never overwritten.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "meetings/operations.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::size_t kAudioExportBufferBytes = 65'536;

// The file calls of the copy's middle steps, each the platform's own unless a test puts in one
// that fails, so that every failure after the temporary file exists can be shown to clean up.
struct AudioCopyCalls {
  std::function<platform::SystemResult<std::size_t>(const platform::UniqueFd&, void*, std::size_t)> read_source;
  std::function<platform::SystemResult<void>(const platform::UniqueFd&, std::string_view)> write_temporary;
  std::function<platform::SystemResult<void>(const platform::UniqueFd&)> sync_temporary;
  std::function<platform::SystemResult<platform::FileStatus>(const std::filesystem::path&)> inspect_temporary;
  std::function<platform::SystemResult<void>(const std::filesystem::path&, const std::filesystem::path&)>
      rename_into_place;
};

// The platform's calls, as every export outside tests uses them.
AudioCopyCalls platform_audio_copy_calls();

// Copies the mixed track of meeting `id` to `destination`; the number of bytes written.
Result<std::uint64_t> export_meeting_audio_file(const MeetingLibraryContext& meetings, std::string_view id,
                                                const std::filesystem::path& destination);

// Refuses a destination without a parent folder, or whose folder lies inside the data folder or
// inside a legacy data folder that a migration record names.
Result<void> check_export_destination(const DataStore& store, const std::filesystem::path& destination);

// The canonical form of an existing destination.
Result<std::filesystem::path> resolve_export_destination(const std::filesystem::path& destination);

// Whether the two paths name one file: the same canonical path, or the same device and inode
// (a hard link). A path that cannot be resolved or inspected only makes the answer false.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies `source` over `destination` through a verified temporary file; the bytes copied. The
// source is only read.
Result<std::uint64_t> copy_meeting_audio_safely(const std::filesystem::path& source,
                                                const std::filesystem::path& destination,
                                                const AudioCopyCalls& calls = platform_audio_copy_calls());

}  // namespace murmlet
