#pragma once
// The POSIX file calls the program needs, each wrapped once: errors come back as values that
// carry errno and the system's text, and descriptors close themselves.

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace murmlet::platform {

struct SystemError {
  int code = 0;
};

// The system's wording of an error number ("No such file or directory").
std::string error_text(const SystemError& error);

template <class T>
using SystemResult = std::expected<T, SystemError>;

// The failure with error number `code`, and the one of the system call that has just set errno.
inline std::unexpected<SystemError> system_failure(int code) { return std::unexpected(SystemError{code}); }
inline std::unexpected<SystemError> last_system_error() { return system_failure(errno); }

// An open file descriptor, closed when it goes out of scope.
struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int descriptor) : fd(descriptor) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
};

enum class FileKind { Regular, Directory, SymbolicLink, Socket, Other };

struct FileStatus {
  FileKind kind = FileKind::Other;
  std::uint64_t size_bytes = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner_user_id = 0;
  std::chrono::system_clock::time_point modified{};
  // Together they name one file on the machine, whatever path reached it (a hard link too).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

enum class FollowLinks { Yes, No };

SystemResult<FileStatus> file_status(const std::filesystem::path& path, FollowLinks follow);

// Whether anything is at `path` when links are followed (a dangling link is nothing), and whether
// an entry of any kind, a link included, is there itself.
inline bool exists_following_links(const std::filesystem::path& path) {
  return file_status(path, FollowLinks::Yes).has_value();
}
inline bool exists_as_entry(const std::filesystem::path& path) {
  return file_status(path, FollowLinks::No).has_value();
}
// Whether `path` leads to a regular file, following links.
inline bool is_regular_file_following_links(const std::filesystem::path& path) {
  auto status = file_status(path, FollowLinks::Yes);
  return status && status->kind == FileKind::Regular;
}
SystemResult<FileStatus> open_file_status(const UniqueFd& file);

// open(2) with O_CLOEXEC added; `flags` and `mode` as for open(2).
SystemResult<UniqueFd> open_path(const std::filesystem::path& path, int flags, mode_t mode = 0);

// A new file at `path`, open for writing only, with `mode` before the file-creation mask; EEXIST
// when any entry of that name is already there, a symbolic link included.
SystemResult<UniqueFd> create_exclusive_file(const std::filesystem::path& path, mode_t mode);

// Reads until `max_bytes` bytes are in, or end of file; retries interrupted reads.
SystemResult<std::string> read_up_to(const UniqueFd& file, std::size_t max_bytes);

// The whole file at `path`, opened for reading without waiting; EFBIG when it holds more than
// `max_bytes`, EISDIR for a folder and EINVAL for anything else that is not a regular file.
SystemResult<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t max_bytes);

// Writes every byte, repeating writes that a signal interrupted or that went in part.
SystemResult<void> write_all(const UniqueFd& file, std::string_view bytes);

// Flushes the file's data and metadata to stable storage.
SystemResult<void> sync_file(const UniqueFd& file);

// Opens the folder at `path` and flushes it to stable storage, so that a rename or a creation
// inside it survives a power loss.
SystemResult<void> sync_folder(const std::filesystem::path& path);

// flock(2) with LOCK_EX | LOCK_NB: true when this descriptor now holds the exclusive lock, false
// when another open file holds it. The lock goes with the descriptor's last close.
SystemResult<bool> try_lock_exclusive(const UniqueFd& file);

// Closes now, so that a late write error is seen.
SystemResult<void> close_file(UniqueFd& file);

SystemResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
SystemResult<void> remove_file(const std::filesystem::path& path);
SystemResult<void> remove_empty_folder(const std::filesystem::path& path);

// Creates `path` and every missing parent with `mode` (before the file-creation mask); an
// existing folder is fine.
SystemResult<void> create_folders(const std::filesystem::path& path, mode_t mode);

// Creates `path` and every missing parent with exactly `mode`, whatever the file-creation mask
// says; folders that already exist keep their own mode.
SystemResult<void> create_folders_with_exact_mode(const std::filesystem::path& path, mode_t mode);

// Creates the one folder `path` with `mode` (before the file-creation mask); its parent must
// exist, and an existing entry of that name is an error (EEXIST).
SystemResult<void> create_folder(const std::filesystem::path& path, mode_t mode);

// chmod(2): follows a symbolic link.
SystemResult<void> set_permissions(const std::filesystem::path& path, mode_t mode);

// A symbolic link at `path` whose content is `target`, as given.
SystemResult<void> create_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& path);

// A second name `path` for the file at `existing`; a symbolic link at `existing` is not followed.
SystemResult<void> create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& path);

// realpath(3): absolute, with every symbolic link, "." and ".." resolved; the path must exist.
SystemResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Fills `bytes` from the system's entropy source.
SystemResult<void> fill_random(void* bytes, std::size_t count);

// 16 bytes from the entropy source with the version-4 and variant bits set.
SystemResult<UuidBytes> random_uuid_v4();

}  // namespace murmlet::platform
