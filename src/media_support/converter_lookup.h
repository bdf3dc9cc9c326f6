#pragma once
// Which FFmpeg executable media import runs, and whether media support is being installed.
//
// The converter the user chose (converter.json, else a copy shipped beside the application)
// wins; then MURMLET_FFMPEG; then a copy placed by hand in the data folder's tools folder; then
// the PATH. A configured path and the environment setting never fall through to a later place:
// the user asked for that file, and silently running another one would hide the mistake.
//
//   auto ffmpeg = locate_ffmpeg(data_folder, read_converter_config(data_folder));

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace murmlet {

inline constexpr std::string_view kConverterConfigFileName = "converter.json";

inline constexpr std::string_view kConfiguredConverterMissingMessage =
    "The configured FFmpeg executable does not exist.";
inline constexpr std::string_view kFfmpegVariableNotAFileMessage =
    "MURMLET_FFMPEG does not point to an executable file.";
inline constexpr std::string_view kFfmpegRequiredMessage =
    "FFmpeg is required for media import. Install FFmpeg or set MURMLET_FFMPEG to its executable.";

// The configured converter: the absolute path that <data>/converter.json holds as its one JSON
// string when it names a regular file (links followed), else <executable folder>/tools/ffmpeg
// when that is a regular file, else nothing. Never fails: every problem reads as no
// configuration. The first form asks the system where the running executable lies.
std::optional<std::filesystem::path> read_converter_config(const std::filesystem::path& data_folder);
std::optional<std::filesystem::path> read_converter_config(
    const std::filesystem::path& data_folder, const std::optional<std::filesystem::path>& executable_folder);

// The executable media import runs, first match wins: `configured` (which must be a regular
// file), MURMLET_FFMPEG (likewise), <data>/tools/ffmpeg/bin/ffmpeg, the first folder of PATH
// holding a regular file named ffmpeg. Execute permission is not checked: a file that cannot run
// fails when media import starts it.
Result<std::filesystem::path> locate_ffmpeg(const std::filesystem::path& data_folder,
                                            const std::optional<std::filesystem::path>& configured);

// True while an install of media support runs; read with acquire ordering, so a reader that sees
// the flag clear also sees the converter.json the install wrote.
bool media_support_installing();

// Raised and cleared by the install (sequentially consistent).
void set_media_support_installing(bool installing);

}  // namespace murmlet
