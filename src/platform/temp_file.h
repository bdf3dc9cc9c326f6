#pragma once
// Scratch files in the temporary folder: where that folder is, files that never get a name
// there, positioned reads and writes on them, and the space left on the folder's file system.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace murmlet::platform {

// The value of TMPDIR when it is set and not empty, otherwise "/tmp". Read anew on every call,
// so a change of TMPDIR applies to the next scratch file.
std::filesystem::path temporary_folder();

// open(2) with O_TMPFILE | O_EXCL | O_RDWR: a file on `folder`'s file system that has no
// directory entry at any moment and can never be given one, so it disappears with its last
// descriptor, also when the process is killed.
SystemResult<UniqueFd> open_unnamed_file(const std::filesystem::path& folder, mode_t mode);

// mkdtemp(3): a new folder in `parent` whose name is `prefix` and six random characters, with
// mode 0700; its path.
SystemResult<std::filesystem::path> create_unique_folder(const std::filesystem::path& parent, std::string_view prefix);

// Whether a failure of open_unnamed_file means only that the kernel or the file system has no
// unnamed files, so that a named file removed at once is the way left.
bool unnamed_files_unsupported(const SystemError& error);

// lseek(2) to `offset` bytes from the start; an offset beyond what the system can address is
// EINVAL.
SystemResult<void> seek_file(const UniqueFd& file, std::uint64_t offset);

// ftruncate(2): cuts the file to `size` bytes (or extends it with zeros).
SystemResult<void> truncate_file(const UniqueFd& file, std::uint64_t size);

// One write(2) of at most `size` bytes, repeated when a signal interrupts it; the bytes taken.
SystemResult<std::size_t> write_chunk(const UniqueFd& file, const void* bytes, std::size_t size);

// What statvfs(3) says of the file system that holds `path`.
struct FileSystemSpace {
  std::uint64_t available_blocks = 0;  // f_bavail: blocks a user without privileges may fill
  std::uint64_t fragment_bytes = 0;    // f_frsize: the unit of the block counts
};

SystemResult<FileSystemSpace> file_system_space(const std::filesystem::path& path);

}  // namespace murmlet::platform
