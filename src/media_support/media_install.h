#pragma once
// Installing media support: the pinned FFmpeg package downloaded into a staging folder of the
// data folder's tools folder, verified, unpacked, checked for the converter and its licence and
// source notices, run once, and only then moved into place and recorded as the configured
// converter. A failure before the move leaves the tools folder as it was.
//
//   auto ffmpeg = install_media_package({.store = store, .package = *current_media_package(),
//                                        .environment = default_download_environment(),
//                                        .save_converter_config = save});

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "install/model_download.h"
#include "media_support/media_package.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::string_view kMediaStagingPrefix = ".media-install-";
inline constexpr std::string_view kMediaRepairInfix = "-repair-";
inline constexpr std::string_view kMediaProvenanceFileName = "PROVENANCE.txt";

struct MediaInstallRequest {
  DataStore store;
  MediaPackagePin package;
  DownloadEnvironment environment;
  // Records the installed executable as the configured converter; its answer is the install's.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& executable)> save_converter_config;
};

// The whole install, steps 1 to 15: the path of the installed FFmpeg executable. When the package
// folder is already in place and passes its checks, nothing is downloaded and only the
// configuration is written again.
Result<std::filesystem::path> install_media_package(const MediaInstallRequest& request);

// bin/ffmpeg, then LICENSE.txt, NOTICE.txt, SOURCE.txt, notices/configure-command.txt and
// notices/ffmpeg-buildconf.txt, each a regular file.
Result<void> verify_media_package_files(const std::filesystem::path& folder);

// Runs `executable -version` once (no input, no error stream) for at most 20 seconds on `clock`,
// asking every 40 ms whether it has exited; passes when it exits with status 0 and its output
// says "ffmpeg version". The process is always killed and waited for before this returns.
Result<void> probe_ffmpeg_version(const std::filesystem::path& executable, const Clock& clock = SteadyClock{});

// PROVENANCE.txt in `folder`: what was installed, from where, with which digest, built by whom,
// under which licence, and when.
Result<void> write_media_provenance(const std::filesystem::path& folder, const MediaPackagePin& package);

// Moves `staged` to `name` inside `tools` unless an entry of that name exists there already.
Result<std::filesystem::path> activate_media_package(const std::filesystem::path& tools,
                                                     const std::filesystem::path& staged, std::string_view name);

}  // namespace murmlet
