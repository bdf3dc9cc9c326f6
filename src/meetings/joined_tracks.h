#pragma once
// The audio of a joined meeting: which saved tracks can be joined, how long each part lasts, and
// the writer that puts the parts' tracks one after another into the new meeting's tracks. Every
// part gets the same number of seconds in every track (shorter tracks of a part are followed by
// silence), so a part starts at the same offset in all of them. The parts are only read; nothing
// is decoded or resampled.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "meetings/meeting_record.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

// Joined tracks are written through a buffer of this size; silence goes in pieces of at most
// kJoinSilencePieceBytes from one zeroed block.
inline constexpr std::size_t kJoinWriteBufferBytes = 1'048'576;
inline constexpr std::size_t kJoinSilencePieceBytes = 8'192;

inline constexpr std::string_view kJoinCancelledText = "Meeting join cancelled.";

// One saved 16-bit mono PCM track of a part, as its file lays it out.
struct JoinTrack {
  std::filesystem::path path;
  std::uint64_t data_offset = 0;  // byte position of the first sample
  std::uint64_t data_length = 0;  // bytes of audio
  std::uint32_t sample_rate = 0;
};

struct SeparateJoinTracks {
  JoinTrack microphone;
  JoinTrack system;
};

// One meeting to join, in the order the user gave.
struct JoinPart {
  MeetingRecord record;
  JoinTrack mixed;
  std::optional<SeparateJoinTracks> separate;  // only when the part has both separate tracks
};

// The file a joined track is written to and the name it gets once it is complete.
struct JoinedTrackPaths {
  std::filesystem::path temporary;  // <id>.mixed.join.wav, <id>.mic.join.wav, <id>.system.join.wav
  std::filesystem::path final;      // <id>.wav, <id>.mic.wav, <id>.system.wav
};

// Mixed, microphone and system, in this order.
using JoinedTrackSet = std::array<JoinedTrackPaths, 3>;

// The three pairs of meeting `id`, each confined to the data folder.
Result<JoinedTrackSet> joined_track_paths(const DataStore& store, std::string_view id);

// The track at `path` as open_meeting_wav lays it out (its refusals come back unchanged), once it
// is PCM with one channel of 16 bits at a rate other than 0: else "Only Murmlet recordings
// (16-bit mono PCM) can be joined.".
Result<JoinTrack> check_joinable_wav(const std::filesystem::path& path);

// The longest of the part's tracks in seconds: whole samples divided by the track's rate.
double part_duration(const JoinPart& part);

// The file calls the writer makes where a test must make one fail or wait: the real platform
// calls unless a test puts in its own.
struct JoinFileCalls {
  std::function<platform::SystemResult<platform::UniqueFd>(const std::filesystem::path& path)> open_part;
  std::function<platform::SystemResult<std::size_t>(const platform::UniqueFd& file, void* buffer, std::size_t size)>
      read_part;
  std::function<platform::SystemResult<void>(const platform::UniqueFd& file)> sync_track;
  std::function<platform::SystemResult<void>(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename_track;
};

JoinFileCalls platform_join_file_calls();

struct JoinedTracks {
  double duration_seconds = 0;  // of the final mixed track, as inspect_meeting_wav reads it
  // The final files this join put into place (each was checked not to exist before).
  std::vector<std::filesystem::path> placed;
};

// Writes the joined mixed track and, with `with_separate`, the microphone and system tracks of
// meeting `id` into temporary files (mode 0600), each synchronised to storage, then renames them
// to their final names. `cancel` is looked at before each track and before the renames, and a
// raised flag ends the write with "Meeting join cancelled.". Every failure removes the temporary
// files and any final file this call had already put into place.
Result<JoinedTracks> write_joined_tracks(const DataStore& store, std::string_view id,
                                         const std::vector<JoinPart>& parts, bool with_separate,
                                         const std::atomic<bool>& cancel,
                                         const JoinFileCalls& calls = platform_join_file_calls());

// Removes the files, ignoring every error: for the clean-up after a failure.
void remove_files_quietly(const std::vector<std::filesystem::path>& paths);

}  // namespace murmlet
