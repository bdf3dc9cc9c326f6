#pragma once
// The download of the pinned media package into a staging folder, proven against its size and
// digest before anything is unpacked. Redirects are followed by hand: only to `https` addresses
// on the package's own redirect hosts, and at most four of them.

#include <filesystem>

#include "base/result.h"
#include "install/model_download.h"
#include "media_support/media_package.h"

namespace murmlet {

inline constexpr std::string_view kMediaRedirectUntrustedMessage =
    "The download was redirected to a host Murmlet does not trust. Nothing was installed.";

// Fetches `package` into `destination` (created or truncated) and checks it. The file stays
// where it was written whatever the outcome; the staging folder's owner removes it.
Result<void> download_media_package(const MediaPackagePin& package, const std::filesystem::path& destination,
                                    const DownloadEnvironment& environment);

}  // namespace murmlet
