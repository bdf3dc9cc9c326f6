/*
 * Wraps POSIX file calls so that a failure comes back as a SystemError holding the errno read
 * right after the failing call. The functions that open something hand out a UniqueFd; the read,
 * write, sync and lock functions borrow it, and close_file empties it. They combine into a durable
 * replacement of a file: create_exclusive_file, write_all, sync_file, close_file, rename_path,
 * then sync_folder on the parent. Reading by path goes through open_regular_file, which checks the
 * kind of the opened file before read_up_to takes any bytes.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/file_reading.h"

namespace murmlet::platform {

namespace {

// Shared by the lookups by path and by descriptor. A FIFO or a device matches none of the tests
// and keeps the default kind, Other.
FileStatus status_from(const struct stat& info) {
  FileStatus status;
  if (S_ISREG(info.st_mode)) {
    status.kind = FileKind::Regular;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = FileKind::Directory;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = FileKind::SymbolicLink;
  } else if (S_ISSOCK(info.st_mode)) {
    status.kind = FileKind::Socket;
  }
  status.size_bytes = static_cast<std::uint64_t>(info.st_size);
  // Drops the file type bits and keeps the permissions with set-user-ID, set-group-ID and sticky:
  // 0100644 becomes 0644.
  status.mode = info.st_mode & 07777;
  status.owner_user_id = info.st_uid;
  // Seconds and nanoseconds are added before the cast, so the fraction survives down to the system
  // clock's own tick.
  status.modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  status.device = static_cast<std::uint64_t>(info.st_dev);
  status.inode = static_cast<std::uint64_t>(info.st_ino);
  return status;
}

}  // namespace

std::string error_text(const SystemError& error) {
  // The text is copied into the returned string before this buffer goes away.
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  return strerror_r(error.code, buffer, sizeof buffer);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then forget it.
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten. Its close error is dropped
    // here, as in the destructor; close_file is the way to see it.
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

SystemResult<FileStatus> file_status(const std::filesystem::path& path, FollowLinks follow) {
  struct stat info {};
  // The choice concerns a link in the last component alone; links earlier in the path are followed
  // either way.
  int rc = follow == FollowLinks::Yes ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return last_system_error();
  return status_from(info);
}

SystemResult<FileStatus> open_file_status(const UniqueFd& file) {
  struct stat info {};
  // Asks about the open file and not a name, so a rename in the meantime cannot change which file
  // is described.
  if (::fstat(file.fd, &info) != 0) return last_system_error();
  return status_from(info);
}

SystemResult<UniqueFd> open_path(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    // Setting O_CLOEXEC within the open leaves no moment in which another thread's fork and exec
    // could pass the descriptor on.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_system_error();
  return UniqueFd(fd);
}

SystemResult<UniqueFd> create_exclusive_file(const std::filesystem::path& path, mode_t mode) {
  // O_EXCL makes the check and the creation one step, so of two callers racing for a name only one
  // succeeds.
  return open_path(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

SystemResult<std::string> read_up_to(const UniqueFd& file, std::size_t max_bytes) {
  // Small files are the common case: start small and grow, and never zero-fill the buffer.
  std::string bytes;
  std::size_t chunk = 4096;
  // A short read does not end the loop; only the limit, end of file or an error does. With a limit
  // of 0 nothing is read and the result is empty.
  while (bytes.size() < max_bytes) {
    std::size_t want = std::min(chunk, max_bytes - bytes.size());
    std::size_t old_size = bytes.size();
    ssize_t got = 0;
    int error = 0;
    // The bytes go straight into the string's own storage. The callback returns the length to
    // keep, so a short read trims the unused tail.
    bytes.resize_and_overwrite(old_size + want, [&](char* data, std::size_t) {
      do {
        got = ::read(file.fd, data + old_size, want);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        // Saved at once, because the callback can only return a length and errno may change before
        // the check below. Returning the old size discards the unwritten space.
        error = errno;
        return old_size;
      }
      return old_size + static_cast<std::size_t>(got);
    });
    if (error != 0) return std::unexpected(SystemError{error});
    if (got == 0) break;
    // The chunk doubles from 4096 bytes until it reaches 4 MiB (1 << 22), so a large file needs
    // few calls and a small one little memory.
    if (chunk < (1u << 22)) chunk *= 2;
  }
  return bytes;
}

SystemResult<UniqueFd> open_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  // A FIFO would hold the open, and the thread that reads, until someone writes to it; a device
  // may never end. O_NONBLOCK changes nothing for the regular file that is read afterwards.
  const int no_follow = follow == FollowLinks::No ? O_NOFOLLOW : 0;
  auto file = open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | no_follow);
  if (!file) return std::unexpected(file.error());
  // The kind is taken from the open descriptor, so the file that is checked is the one that is
  // read, even if the path is replaced meanwhile.
  auto status = open_file_status(*file);
  if (!status) return std::unexpected(status.error());
  if (status->kind == FileKind::Directory) return std::unexpected(SystemError{EISDIR});
  if (status->kind != FileKind::Regular) return std::unexpected(SystemError{EINVAL});
  return std::move(*file);
}

SystemResult<std::string> read_regular_file_up_to(const std::filesystem::path& path, std::size_t max_bytes,
                                                  FollowLinks follow) {
  auto file = open_regular_file(path, follow);
  if (!file) return std::unexpected(file.error());
  // One byte past the limit tells a file that is too large from one that just fits.
  auto bytes = read_up_to(*file, max_bytes + 1);
  if (!bytes) return std::unexpected(bytes.error());
  // With a limit of 10, a 10-byte file gives 10 bytes and passes; a 4000-byte file gives 11 and is
  // refused without reading the rest.
  if (bytes->size() > max_bytes) return std::unexpected(SystemError{EFBIG});
  return std::move(*bytes);
}

SystemResult<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_regular_file_up_to(path, max_bytes, FollowLinks::Yes);
}

SystemResult<void> write_all(const UniqueFd& file, std::string_view bytes) {
  // The view shrinks by what each call accepted. After an error, part of the bytes may already be
  // in the file.
  while (!bytes.empty()) {
    ssize_t put = ::write(file.fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

SystemResult<void> sync_file(const UniqueFd& file) {
  while (::fsync(file.fd) != 0) {
    if (errno != EINTR) return last_system_error();
  }
  return {};
}

SystemResult<void> sync_folder(const std::filesystem::path& path) {
  auto folder = open_path(path, O_RDONLY | O_DIRECTORY);
  if (!folder) return std::unexpected(folder.error());
  // On this early return the folder's descriptor is closed by its destructor.
  if (auto synced = sync_file(*folder); !synced) return synced;
  return close_file(*folder);
}

SystemResult<bool> try_lock_exclusive(const UniqueFd& file) {
  while (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A lock held elsewhere is an ordinary answer, not an error.
    if (errno == EWOULDBLOCK) return false;
    return last_system_error();
  }
  return true;
}

SystemResult<void> close_file(UniqueFd& file) {
  int fd = file.fd;
  // Emptied before the close, so the destructor cannot close the same number again after another
  // open has reused it. A second call finds -1 and succeeds.
  file.fd = -1;
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_system_error();
  return {};
}

SystemResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  // An existing file at `to` is replaced in one step. Both paths must be on the same filesystem,
  // or the call fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_system_error();
  return {};
}

SystemResult<void> remove_file(const std::filesystem::path& path) {
  // Removes the name itself: a symbolic link goes and its target stays.
  if (::unlink(path.c_str()) != 0) return last_system_error();
  return {};
}

SystemResult<void> remove_empty_folder(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return last_system_error();
  return {};
}

SystemResult<void> create_folders(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path partial;
  // Works from the root down: "/a/b" tries "/", "/a" and "/a/b". An empty path creates nothing and
  // succeeds, and a failure leaves the folders made so far.
  for (const auto& component : path) {
    partial /= component;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    // Kept before stat runs, which may set errno itself.
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // Here EEXIST means that something other than a folder, or a dangling link, is in the way, so
    // it is reported as ENOTDIR.
    return std::unexpected(SystemError{error == EEXIST ? ENOTDIR : error});
  }
  return {};
}

SystemResult<void> create_folders_with_exact_mode(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (::mkdir(partial.c_str(), mode) == 0) {
      // The mask may have taken bits away, and under a mask of 000 it would leave a folder that
      // others can write to as it is; the folder gets the mode it was asked for either way.
      if (::chmod(partial.c_str(), mode) != 0) return last_system_error();
      continue;
    }
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return std::unexpected(SystemError{error == EEXIST ? ENOTDIR : error});
  }
  return {};
}

SystemResult<void> create_folder(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return last_system_error();
  return {};
}

SystemResult<void> set_permissions(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return last_system_error();
  return {};
}

SystemResult<void> create_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return last_system_error();
  return {};
}

SystemResult<void> create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& path) {
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, path.c_str(), 0) != 0) return last_system_error();
  return {};
}

SystemResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return last_system_error();
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

SystemResult<void> fill_random(void* bytes, std::size_t count) {
  auto* out = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    // A call can deliver fewer bytes than asked for, so the loop moves on by what came. With flags
    // 0 it waits until the kernel's generator is ready.
    ssize_t got = ::getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return {};
}

SystemResult<UuidBytes> random_uuid_v4() {
  UuidBytes bytes{};
  // The random bytes must come first, since filling would overwrite the version and variant bits
  // that mark_uuid_v4 sets.
  if (auto filled = fill_random(bytes.data(), bytes.size()); !filled) return std::unexpected(filled.error());
  mark_uuid_v4(bytes);
  return bytes;
}

}  // namespace murmlet::platform
