#pragma once
// ZIP archives written byte for byte for package tests, so that an archive can hold what ZIP
// writers refuse to make: names with backslashes, drive prefixes or control characters, an
// empty name, a declared unpacked size far above the data, a compression method the reader
// must refuse, a symbolic link's mode.
//
//   std::string zip = make_zip_archive({{.name = "pkg/bin/ffmpeg", .data = script, .unix_mode = 0100755}});
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmlet::testing {

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflated = 8;
inline constexpr std::uint16_t kZipBzip2 = 12;

struct ZipFixtureEntry {
  std::string name;  // stored as given
  std::string data;  // the unpacked bytes
  // Deflated entries are compressed with zlib; any other method stores the data as it is and
  // only declares the method.
  std::uint16_t method = kZipDeflated;
  std::optional<std::uint32_t> unix_mode = 0100644;  // none: no Unix mode in the attributes
  // The unpacked size the headers declare, in place of the data's length.
  std::optional<std::uint32_t> declared_size;
};

// The whole archive: local headers and data in order, the central directory, its end record.
std::string make_zip_archive(const std::vector<ZipFixtureEntry>& entries);

}  // namespace murmlet::testing
