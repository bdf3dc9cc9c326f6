/*
 * Removes folder trees and lists single folders through directory descriptors.
 * remove_tree_no_follow deals with the top entry by path, then empty_folder recurses through
 * descriptors, removing each child folder after its contents. The first error other than a
 * vanished entry stops the removal, and what was already removed stays removed.
 */
#include "platform/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace murmlet::platform {

namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::SymbolicLink;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  return FileKind::Other;
}

// Closing the stream also closes the descriptor given to fdopendir, so neither may be closed
// separately afterwards.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// Empties the folder open as `folder_fd` (which this call owns) entry by entry.
SystemResult<void> empty_folder(int folder_fd) {
  DIR* dir = ::fdopendir(folder_fd);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno. The stream did not take the descriptor over,
    // so it is still ours to close.
    int error = errno;
    ::close(folder_fd);
    return std::unexpected(SystemError{error});
  }
  DirCloser closer{dir};
  // Names first, then removal: changing a folder while reading it may skip entries.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // cleared before the call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return last_system_error();
      break;
    }
    // Following ".." would climb out of the tree.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  int fd = ::dirfd(dir);
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that someone else removed meanwhile is already in the wanted state.
      if (errno == ENOENT) continue;
      return last_system_error();
    }
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW refuses a link put in the folder's place after fstatat, so the recursion cannot
      // leave the tree. Each level of depth keeps one descriptor open.
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // Replaced by a link or a file since it was examined: remove whatever is there now.
        if (errno == ELOOP || errno == ENOTDIR) {
          if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return last_system_error();
          continue;
        }
        if (errno == ENOENT) continue;
        return last_system_error();
      }
      auto emptied = empty_folder(child);
      if (!emptied) return emptied;
      // The child must be empty by now; an entry added to it since its names were read makes this
      // fail with ENOTEMPTY.
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_system_error();
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return last_system_error();
    }
  }
  return {};
}

}  // namespace

SystemResult<void> remove_tree_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return last_system_error();
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) != 0) return last_system_error();
    return {};
  }
  // The type may have changed since lstat; a link here now fails the open instead of being
  // followed.
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return last_system_error();
  auto emptied = empty_folder(folder);
  if (!emptied) return emptied;
  if (::rmdir(path.c_str()) != 0) return last_system_error();
  return {};
}

SystemResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
  // Without O_NOFOLLOW, the folder itself may be reached through a link, though its entries are
  // not followed.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_system_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return std::unexpected(SystemError{error});
  }
  DirCloser closer{dir};
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return last_system_error();
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    FolderEntry listed{.name = entry->d_name};
    struct stat info {};
    // A failure here does not drop the entry: it is listed with kind Other, size 0 and
    // status_known false.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      listed.kind = kind_of(info.st_mode);
      listed.size_bytes = static_cast<std::uint64_t>(info.st_size);
      listed.status_known = true;
    }
    entries.push_back(std::move(listed));
  }
  return entries;
}

}  // namespace murmlet::platform
