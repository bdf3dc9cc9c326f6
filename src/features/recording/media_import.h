#pragma once
// Media import: an audio or video file the user chose becomes a meeting. The meeting is created
// with the status "importing", FFmpeg converts the file's first audio stream into a 16 kHz mono
// 16-bit WAV beside the record (`<id>.import.wav`), and the checked result becomes the meeting's
// mixed track (`<id>.wav`). The meeting then stands "ready", or "failed" with the reason. The
// import does not transcribe; that is a meeting operation of its own.
//
// FFmpeg runs without a shell from a fixed argument list, with no input and no output shown;
// its error stream is read and thrown away so that it never blocks. It is watched every 40 ms
// against a time limit and a size limit, and the meeting's cancel command stops it within one
// such turn. No FFmpeg process and no reader of its errors outlives the import.
//
//   auto detail = import_media_file(runtime, "/home/kim/Recordings/Weekly sync.m4a");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "meetings/meeting_record.h"

namespace murmlet {

struct Runtime;

// The chosen file may hold up to and including 32 GiB.
inline constexpr std::uint64_t kMaxImportSourceBytes = 34'359'738'368;
// The converted audio may grow up to and including 2 GiB.
inline constexpr std::uint64_t kMaxImportedAudioBytes = 2'147'483'648;
// Elapsed time on the monotonic clock since FFmpeg started; exactly the limit is still within it.
inline constexpr Duration kMediaImportTimeLimit = std::chrono::seconds(900);
inline constexpr Duration kMediaImportPollInterval = std::chrono::milliseconds(40);
inline constexpr std::size_t kImportTitleMaxChars = 200;

inline constexpr std::string_view kDefaultImportTitle = "Imported meeting";
inline constexpr std::string_view kImportSourceSizeMessage = "Select a nonempty media file smaller than 32 GiB.";
inline constexpr std::string_view kImportCancelledMessage = "Media import cancelled.";
inline constexpr std::string_view kImportTimeLimitMessage = "Media import exceeded the 15-minute conversion limit.";
inline constexpr std::string_view kImportSizeLimitMessage = "Converted media exceeded the 2 GiB audio limit.";
inline constexpr std::string_view kImportDecodeMessage =
    "FFmpeg could not decode the selected file. Check that it contains a supported audio stream.";
inline constexpr std::string_view kImportNoAudioMessage = "The selected file contains no audio.";
inline constexpr std::string_view kImportExistingAudioMessage = "This meeting already has saved audio.";

// The title of a meeting imported from the file `file_name`: the name without its last
// extension (a name whose only dot leads it is kept whole), invalid UTF-8 replaced by U+FFFD,
// at most its first 200 characters; "Imported meeting" when that is blank.
std::string media_import_title(const std::filesystem::path& file_name);

// The body of the import command: the detail of the new meeting as stored after the import, or
// the failure's text (also stored in the record's `error`, cut to 2,048 characters, once the
// conversion has begun). Blocking: it runs on the blocking pool. `clock` times the conversion's
// limit and its polls.
Result<MeetingDetail> import_media_file(Runtime& runtime, const std::string& path, const Clock& clock = system_clock());

}  // namespace murmlet
