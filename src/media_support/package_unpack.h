#pragma once
// Unpacking the media package's ZIP archive into a staging folder under strict rules: every
// entry's path is checked before anything is created, links and unusual compression methods are
// refused, the entry count and the unpacked total are capped, and files get fixed permission
// bits (0755 for the converter, 0644 for everything else) whatever the archive says.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmlet {

inline constexpr std::uint64_t kMediaPackageMaxEntries = 2'000;
inline constexpr std::uint64_t kMediaPackageMaxUnpackedBytes = 536'870'912;  // 512 MiB

inline constexpr std::string_view kMediaUnsafePathMessage = "The media package contains an unsafe path.";

// The components of a stored entry name that passes the path rules, "." components left out:
// backslashes count as slashes; no root, drive prefix or ".."; each component valid UTF-8,
// without control characters or any of <>:"|?*, not ending in a space or a full stop, and not
// a name the Windows file system reserves (CON, PRN, AUX, NUL, COM1-9, LPT1-9) before its last
// full stop. These are the rules of every system the package may be unpacked on, so an archive
// that one of them would misread is refused on all.
Result<std::vector<std::string>> package_entry_components(std::string_view stored_name);

// Unpacks every entry of the archive at `archive_path`, in archive order, into `staging`; every
// entry must lie inside the folder `package_name`.
Result<void> unpack_media_package(const std::filesystem::path& archive_path, const std::filesystem::path& staging,
                                  std::string_view package_name);

}  // namespace murmlet
