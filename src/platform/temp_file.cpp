/*
 * Wraps the system calls behind scratch files and hands their failures back as SystemError values.
 * A caller picks a folder, tries an unnamed file there and, when the failure means that such files
 * are not supported, can turn to a named one. The descriptor's own file offset links the later
 * calls: seek_file moves it, and write_chunk writes at it and advances it.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace murmlet::platform {

std::filesystem::path temporary_folder() {
  // An empty TMPDIR would put scratch files into whatever the working folder is.
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] != '\0') return value;
  return "/tmp";
}

SystemResult<UniqueFd> open_unnamed_file(const std::filesystem::path& folder, mode_t mode) {
  // With O_TMPFILE, O_EXCL does not test for an existing file; it forbids linking this one into a
  // folder later.
  return open_path(folder, O_TMPFILE | O_EXCL | O_RDWR, mode);
}

SystemResult<std::filesystem::path> create_unique_folder(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / prefix).native() + "XXXXXX";
  // mkdtemp reads a C string, so a NUL byte would cut the pattern before its six X characters.
  if (pattern.find('\0') != std::string::npos) return std::unexpected(SystemError{EINVAL});
  // The X characters are overwritten in place, so afterwards `pattern` holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(SystemError{errno});
  return std::filesystem::path(std::move(pattern));
}

bool unnamed_files_unsupported(const SystemError& error) {
  // EOPNOTSUPP: the file system has none. EISDIR: a kernel that does not know O_TMPFILE took the
  // call for opening the folder itself for writing. EINVAL: a file system that rejects the flag.
  return error.code == EOPNOTSUPP || error.code == EISDIR || error.code == EINVAL;
}

SystemResult<void> seek_file(const UniqueFd& file, std::uint64_t offset) {
  // off_t is signed: a larger offset would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(SystemError{EINVAL});
  }
  if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(SystemError{errno});
  return {};
}

// The file offset stays where it was, so a write after a cut needs a seek first, or it leaves a
// gap of zeros.
SystemResult<void> truncate_file(const UniqueFd& file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(SystemError{EINVAL});
  while (::ftruncate(file.fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return std::unexpected(SystemError{errno});
  }
  return {};
}

// The count may be less than `size`; the caller goes on from there with the rest.
SystemResult<std::size_t> write_chunk(const UniqueFd& file, const void* bytes, std::size_t size) {
  for (;;) {
    ssize_t put = ::write(file.fd, bytes, size);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return std::unexpected(SystemError{errno});
  }
}

SystemResult<FileSystemSpace> file_system_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(SystemError{errno});
  return FileSystemSpace{static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize)};
}

}  // namespace murmlet::platform
