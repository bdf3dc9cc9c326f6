#pragma once
// The pinned FFmpeg package that media support installs: its name, address, size, digest, the
// build reference of its provenance record and the hosts its download may be redirected to.
// They are data of the build, kept here alone so that tests put fixture values in place.
//
// The package is an LGPL build of FFmpeg for macOS on arm64; this platform has none, so nothing
// is configured here and the install refuses before it asks any server (FFmpeg comes from the
// system's package manager instead, through the PATH).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_slot.h"

namespace murmlet {

inline constexpr std::string_view kMediaPackageName = "ffmpeg-9.0.2-murmlet-lgpl-macos-arm64";
// The package address's path on the release host.
inline constexpr std::string_view kMediaPackagePath =
    "/ffmpeg/9.0.2-murmlet-lgpl-1/ffmpeg-9.0.2-murmlet-lgpl-macos-arm64.zip";
inline constexpr std::string_view kMediaPackageLicence =
    "LGPL-2.1-or-later. See LICENSE.txt, SOURCE.txt and notices/ in this folder.";
// The download group whose licence the user acknowledges before the package is fetched.
inline constexpr std::string_view kMediaDownloadGroup = "ffmpeg";

inline constexpr std::string_view kMediaSupportUnavailableMessage =
    "Media support cannot be installed on this system. Install FFmpeg with your package manager or set "
    "MURMLET_FFMPEG to its executable.";

struct MediaPackagePin {
  std::string name{kMediaPackageName};
  std::string url;  // https://<release host> + kMediaPackagePath
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 hexadecimal digits
  std::string build_reference;
  std::string licence{kMediaPackageLicence};
  // The release host and the code host's main and user-content hosts, in lower case; a redirect
  // may lead to these alone.
  std::vector<std::string> redirect_hosts;
};

// The package compiled in for this platform: none here.
std::optional<MediaPackagePin> built_in_media_package();

// The package in force: the built-in one unless a test put its own in place.
ProcessSlot<std::optional<MediaPackagePin>>& media_package_slot();
std::optional<MediaPackagePin> current_media_package();

}  // namespace murmlet
