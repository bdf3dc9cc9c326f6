#pragma once
// Reading the gzip-compressed tar archives that runtime installs take files out of: the entries
// in archive order with their path, type and size, the data of the current entry, and the
// unpacking of an entry inside a folder that it can never leave.
//
//   auto archive = MURMLET_TRY(open_tar_gz_archive(staging / "runtime.tar.gz"));
//   while (auto entry = MURMLET_TRY(read_next_archive_entry(*archive))) { ... }
//
// An archive is read front to back once; the data of an entry can be read only while it is the
// current one. Errors carry the system's or the archive library's description alone, naming the
// entry where there is one; callers put their sentence in front.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmlet {

enum class ArchiveEntryKind { Regular, Directory, SymbolicLink, HardLink, Other };

struct ArchiveEntry {
  std::string path;  // as the archive stores it, invalid UTF-8 replaced
  ArchiveEntryKind kind = ArchiveEntryKind::Other;
  std::uint64_t size_bytes = 0;   // from the header; 0 for anything but a regular file
  std::string link_target;        // of a symbolic or hard link, invalid UTF-8 replaced
  std::uint32_t permissions = 0;  // the permission bits of the header's mode
};

struct TarArchive;
struct TarArchiveCloser {
  void operator()(TarArchive* archive) const;
};
using TarArchiveHandle = std::unique_ptr<TarArchive, TarArchiveCloser>;

// Opens a gzip-compressed tar archive for reading (an uncompressed one is read as well).
Result<TarArchiveHandle> open_tar_gz_archive(const std::filesystem::path& path);
// The same for an archive held in memory; `bytes` must stay as they are while the archive is open.
Result<TarArchiveHandle> open_tar_gz_archive_in_memory(std::string_view bytes);

// The header of the next entry; nothing after the last one.
Result<std::optional<ArchiveEntry>> read_next_archive_entry(TarArchive& archive);

// Up to `buffer.size()` bytes of the current entry's data; 0 once all of it was read.
Result<std::size_t> read_archive_entry_data(TarArchive& archive, std::span<char> buffer);

enum class CopyFailure {
  Create,    // the destination could not be created or truncated
  Read,      // the archive's data could not be read
  TooLarge,  // the entry holds more than the allowed bytes; nothing beyond them was written
  Write,     // the destination could not be written or closed
};
struct CopyError {
  CopyFailure failure = CopyFailure::Read;
  std::string description;
};

// Copies the current entry's data into `destination` (created or truncated with `mode` before
// the umask; a symbolic link at that name is not followed) in reads of up to 256 KiB, and
// returns the bytes written.
std::expected<std::uint64_t, CopyError> copy_archive_entry_to_file(TarArchive& archive,
                                                                   const std::filesystem::path& destination,
                                                                   std::uint64_t max_bytes, unsigned mode);

// Every entry of the archive at `path`, in archive order.
Result<std::vector<ArchiveEntry>> list_archive_entries(const std::filesystem::path& path);

// Where an entry with `path` is unpacked, relative to the destination folder: root, drive
// ("C:") and "." parts are left out and "\" stays part of a name. Empty for the folder itself;
// nothing when a part is "..", which no entry may use.
std::optional<std::filesystem::path> archive_member_relative_path(std::string_view path);

enum class UnpackFailure {
  ParentFolderPart,  // the entry's path has a ".." part
  Other,
};
struct UnpackError {
  UnpackFailure failure = UnpackFailure::Other;
  std::string message;  // the description, naming the entry
};
enum class UnpackOutcome { Unpacked, SkippedFolderItself };

// Unpacks the current entry inside `folder` at archive_member_relative_path(entry.path). Missing
// parent folders are created (0777 before the umask) and every folder written into must resolve
// inside `folder`; regular files are written without following a link at their name (0666, 0777
// when the header gives any execute bit); symbolic links are made only with a relative target
// without ".." parts, so they lead nowhere outside `folder`; a hard link must name a regular
// file unpacked before it; any other kind of entry is refused. A later entry of the same name
// replaces an earlier file or link.
std::expected<UnpackOutcome, UnpackError> unpack_archive_entry_inside(TarArchive& archive, const ArchiveEntry& entry,
                                                                      const std::filesystem::path& folder);

}  // namespace murmlet
