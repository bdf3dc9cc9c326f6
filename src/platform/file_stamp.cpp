/*
 * Takes a file's status with statx, either through an open descriptor or by path, and converts
 * both through stamp_of, so the two stamps can be compared field by field.
 */
#include "platform/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace murmlet::platform {

namespace {

FileTimestamp timestamp_of(const struct statx_timestamp& time) { return {time.tv_sec, time.tv_nsec}; }

FileKind stamp_kind_of(std::uint16_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::SymbolicLink;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  return FileKind::Other;
}

OpenFileStamp stamp_of(const struct statx& info) {
  OpenFileStamp stamp{
      .kind = stamp_kind_of(info.stx_mode),
      .size_bytes = info.stx_size,
      .modified = timestamp_of(info.stx_mtime),
      .status_changed = timestamp_of(info.stx_ctime),
      .device = makedev(info.stx_dev_major, info.stx_dev_minor),
      .inode = info.stx_ino,
  };
  // The mask tells which fields the file system filled in. Without this test a missing birth time
  // would look like a real one at 1970.
  if ((info.stx_mask & STATX_BTIME) != 0) stamp.born = timestamp_of(info.stx_btime);
  return stamp;
}

}  // namespace

SystemResult<OpenFileStamp> open_file_stamp(const UniqueFd& file) {
  struct statx info {};
  // AT_EMPTY_PATH makes statx examine the descriptor itself, so a rename since the open does not
  // matter.
  if (::statx(file.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return std::unexpected(SystemError{errno});
  }
  return stamp_of(info);
}

SystemResult<OpenFileStamp> path_file_stamp(const std::filesystem::path& path) {
  struct statx info {};
  // Flags of 0 leave symbolic links followed; a relative path starts at the current directory.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return std::unexpected(SystemError{errno});
  }
  return stamp_of(info);
}

}  // namespace murmlet::platform
