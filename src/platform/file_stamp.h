#pragma once
// The status of an open file down to its birth and status-change times, which is what tells
// that a file is still exactly the one that was checked earlier.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/files.h"

namespace murmlet::platform {

struct FileTimestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

struct OpenFileStamp {
  FileKind kind = FileKind::Other;
  std::uint64_t size_bytes = 0;
  FileTimestamp modified;
  std::optional<FileTimestamp> born;  // absent where the file system keeps no birth time
  FileTimestamp status_changed;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// statx(2) of the open file.
SystemResult<OpenFileStamp> open_file_stamp(const UniqueFd& file);
// statx(2) of the file at `path`, symbolic links followed, in one call: nothing is opened, so a
// FIFO or device is never opened either.
SystemResult<OpenFileStamp> path_file_stamp(const std::filesystem::path& path);

}  // namespace murmlet::platform
