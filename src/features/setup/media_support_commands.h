#pragma once
// The media-support commands on the running application: choosing an FFmpeg file of the user's
// own (locate_converter) and installing the pinned FFmpeg package (install_media_support), both
// answered with the setup checklist, and the one writer of converter.json.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "setup/setup_checklist.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kMediaInstallBusyMessage = "Media support is already being installed.";
inline constexpr std::string_view kChooseFfmpegMessage = "Choose the FFmpeg application file.";

// Records `executable` in <data>/converter.json as one compact JSON string, under the capture
// session lock and only while no meeting records and no dictation runs. Answers the executable.
Result<std::filesystem::path> save_converter_config(Runtime& runtime, const std::filesystem::path& executable);

// The chosen file's canonical path, once it is recorded as the configured converter; the file is
// not run. Refused while a meeting records or a dictation runs, checked before and again under
// the capture session lock.
Result<std::filesystem::path> choose_converter_file(Runtime& runtime, const std::string& path);

// Command locate_converter: the chosen file becomes the configured converter (see below), and the
// answer is the setup checklist.
Result<SetupReadiness> locate_converter(Runtime& runtime, const std::string& path);

// Command install_media_support, on the blocking pool: the install job below, then the setup
// checklist.
Result<SetupReadiness> install_media_support(Runtime& runtime);

// The install job of install_media_support: the licence gate, a busy token of media work, the
// install lock (tried once), the recording gate, then the install with the installing flag
// raised. The installed executable.
Result<std::filesystem::path> run_media_support_install(Runtime& runtime);

// The install itself on the running application: the pinned package (refused when this build
// has none), the download environment of the process, save_converter_config at the end.
Result<std::filesystem::path> install_media_package(Runtime& runtime);

}  // namespace murmlet
