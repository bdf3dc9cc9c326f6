/*
 * Reads gzip-compressed tar archives through libarchive as a forward-only stream and unpacks
 * entries one at a time below a given folder. Either opening function gives a handle; the caller
 * then alternates between reading a header and, if wanted, consuming that entry's data before the
 * next header. Unpacking turns the stored name into a relative path, checks the folders on the
 * way, clears an earlier file of that name and then creates the new one. A failure stops that
 * entry only and does not undo earlier ones.
 */
#include "install/tar_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <fmt/format.h>

#include "base/text_utf8.h"
#include "models/model_folders.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;

// The reader carries the position in the stream, so the functions that take this object depend on
// the header read last.
struct TarArchive {
  struct archive* reader = nullptr;
};

void TarArchiveCloser::operator()(TarArchive* archive) const {
  if (archive == nullptr) return;
  // The reader is still null if libarchive could not create one, and the wrapper must be deleted
  // even then. Freeing the reader also closes the archive it has open.
  if (archive->reader != nullptr) archive_read_free(archive->reader);
  delete archive;
}

namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;

// Tries libarchive's message, then the system error for its code, then a fixed sentence, so the
// result is not blank merely because libarchive left no text. It must run while the reader is
// still alive, as the message belongs to the reader.
std::string reader_error(struct archive* reader) {
  const char* text = archive_error_string(reader);
  if (text != nullptr && *text != '\0') return lossy_utf8(text);
  int code = archive_errno(reader);
  if (code != 0) return platform::error_text(platform::SystemError{code});
  return "The archive could not be read";
}

// libarchive can return null for a name it cannot convert to the requested form, hence the second
// source. With neither, the text is empty: an entry path then counts as the folder itself, and a
// link target is refused.
std::string entry_text(const char* raw, const char* utf8) {
  if (raw != nullptr) return lossy_utf8(raw);
  if (utf8 != nullptr) return lossy_utf8(utf8);
  return {};
}

ArchiveEntryKind kind_of(struct archive_entry* entry) {
  // A hard link entry carries the type of the file it links to, so its link name decides first.
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_hardlink_utf8(entry) != nullptr) {
    return ArchiveEntryKind::HardLink;
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return ArchiveEntryKind::Regular;
    case AE_IFDIR: return ArchiveEntryKind::Directory;
    case AE_IFLNK: return ArchiveEntryKind::SymbolicLink;
    default: return ArchiveEntryKind::Other;
  }
}

// Matches exactly a letter and a colon, such as "C:"; "C:x" and "1:" are ordinary names.
bool is_drive_part(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

std::unexpected<UnpackError> unpack_error(const ArchiveEntry& entry, std::string_view description) {
  return std::unexpected(UnpackError{UnpackFailure::Other, fmt::format("{}: {}", entry.path, description)});
}

std::unexpected<UnpackError> unpack_error(const ArchiveEntry& entry, const platform::SystemError& error) {
  return unpack_error(entry, platform::error_text(error));
}

// Creates `folder_path` and its missing parents, checking before and after that it lies inside
// `base`: before, so that nothing is created through a link that leads out; after, so that what
// now exists is confirmed.
std::expected<void, UnpackError> prepare_folder_inside(const fs::path& base, const fs::path& folder_path,
                                                       const ArchiveEntry& entry) {
  if (auto inside = resolve_model_path(base, folder_path); !inside) return unpack_error(entry, inside.error().message);
  if (auto made = platform::create_folders(folder_path, 0777); !made) return unpack_error(entry, made.error());
  if (auto inside = resolve_model_path(base, folder_path); !inside) return unpack_error(entry, inside.error().message);
  return {};
}

// A file or link of the same name from an earlier entry gives way; a folder does not.
std::expected<void, UnpackError> clear_name(const fs::path& path, const ArchiveEntry& entry) {
  // Links are not followed, so a link is judged and removed as itself. Removing the old name,
  // rather than truncating it, also matters for hard links: writing into the shared file would
  // change its contents under the other name too. A failed status query counts as a free name, and
  // the later create reports any real problem.
  auto status = platform::file_status(path, platform::FollowLinks::No);
  if (!status) return {};
  if (status->kind == platform::FileKind::Directory) return unpack_error(entry, "a folder of that name is in the way");
  if (auto removed = platform::remove_file(path); !removed) return unpack_error(entry, removed.error());
  return {};
}

// A link target that stays inside the folder wherever the folder is moved: relative, with no
// ".." part (a ".." after a link would be resolved from the link's target, not by its text).
bool is_confined_link_target(std::string_view target) {
  // Whole parts are compared, so "lib/a..b" passes while "/lib", "../a" and "a/../b" are refused.
  if (target.empty() || target.front() == '/') return false;
  for (const auto& part : fs::path(target)) {
    if (part == "..") return false;
  }
  return true;
}

std::expected<void, UnpackError> write_entry_file(TarArchive& archive, const ArchiveEntry& entry,
                                                  const fs::path& destination) {
  // Of the stored permissions only "executable by anyone" survives: 0755 asks for 0777 and 0644
  // for 0666, which the process's umask then narrows. Set-user-id and similar bits are dropped.
  const unsigned mode = (entry.permissions & 0111) != 0 ? 0777 : 0666;
  auto copied = copy_archive_entry_to_file(archive, destination, UINT64_MAX, mode);
  if (!copied) return unpack_error(entry, copied.error().description);
  return {};
}

}  // namespace

Result<TarArchiveHandle> open_tar_gz_archive(const fs::path& path) {
  // The handle owns the wrapper from the start, so each early return below frees the reader as
  // well.
  TarArchiveHandle archive(new TarArchive{});
  archive->reader = archive_read_new();
  if (archive->reader == nullptr) return fail("The archive reader could not be created");
  archive_read_support_filter_gzip(archive->reader);
  archive_read_support_format_tar(archive->reader);
  if (archive_read_open_filename(archive->reader, path.c_str(), kCopyBufferBytes) != ARCHIVE_OK) {
    return fail(reader_error(archive->reader));
  }
  return archive;
}

Result<TarArchiveHandle> open_tar_gz_archive_in_memory(std::string_view bytes) {
  TarArchiveHandle archive(new TarArchive{});
  archive->reader = archive_read_new();
  if (archive->reader == nullptr) return fail("The archive reader could not be created");
  archive_read_support_filter_gzip(archive->reader);
  archive_read_support_format_tar(archive->reader);
  // libarchive reads straight from these bytes without copying them, so they must stay alive and
  // unchanged for as long as the handle is used.
  if (archive_read_open_memory(archive->reader, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(reader_error(archive->reader));
  }
  return archive;
}

Result<std::optional<ArchiveEntry>> read_next_archive_entry(TarArchive& archive) {
  // The header belongs to the reader and is reused for the next entry, which is why its texts are
  // copied into an entry of our own. An empty optional marks the end of the archive, as distinct
  // from an error.
  struct archive_entry* header = nullptr;
  int status = archive_read_next_header(archive.reader, &header);
  if (status == ARCHIVE_EOF) return std::optional<ArchiveEntry>{};
  // A warning (an unknown extended header, say) still delivers a usable entry.
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return fail(reader_error(archive.reader));
  ArchiveEntry entry;
  entry.path = entry_text(archive_entry_pathname(header), archive_entry_pathname_utf8(header));
  entry.kind = kind_of(header);
  // The size is informative only: copying goes by the data that actually arrives. A negative size
  // becomes 0 instead of wrapping to a huge unsigned value.
  if (entry.kind == ArchiveEntryKind::Regular && archive_entry_size_is_set(header) != 0) {
    la_int64_t size = archive_entry_size(header);
    entry.size_bytes = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  }
  if (entry.kind == ArchiveEntryKind::HardLink) {
    entry.link_target = entry_text(archive_entry_hardlink(header), archive_entry_hardlink_utf8(header));
  } else if (entry.kind == ArchiveEntryKind::SymbolicLink) {
    entry.link_target = entry_text(archive_entry_symlink(header), archive_entry_symlink_utf8(header));
  }
  entry.permissions = static_cast<std::uint32_t>(archive_entry_perm(header)) & 07777;
  return entry;
}

Result<std::size_t> read_archive_entry_data(TarArchive& archive, std::span<char> buffer) {
  // A count of 0 for a non-empty buffer means the entry's data has ended; a smaller count than the
  // buffer holds is no sign of the end.
  la_ssize_t got = archive_read_data(archive.reader, buffer.data(), buffer.size());
  if (got < 0) return fail(reader_error(archive.reader));
  return static_cast<std::size_t>(got);
}

std::expected<std::uint64_t, CopyError> copy_archive_entry_to_file(TarArchive& archive, const fs::path& destination,
                                                                   std::uint64_t max_bytes, unsigned mode) {
  auto file =
      platform::open_path(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, static_cast<mode_t>(mode));
  if (!file) return std::unexpected(CopyError{CopyFailure::Create, platform::error_text(file.error())});
  std::vector<char> buffer(kCopyBufferBytes);
  std::uint64_t written = 0;
  for (;;) {
    auto got = read_archive_entry_data(archive, buffer);
    if (!got) return std::unexpected(CopyError{CopyFailure::Read, got.error().message});
    if (*got == 0) break;
    // Written as a subtraction because written never exceeds max_bytes, whereas written + *got
    // could overflow with a limit of UINT64_MAX. With a limit of 10 and 8 written, 2 more bytes
    // pass and 3 are refused. The refused block is not written, but earlier blocks are already in
    // the file, and this function does not remove it.
    if (*got > max_bytes - written) return std::unexpected(CopyError{CopyFailure::TooLarge, {}});
    if (auto done = platform::write_all(*file, std::string_view(buffer.data(), *got)); !done) {
      return std::unexpected(CopyError{CopyFailure::Write, platform::error_text(done.error())});
    }
    written += *got;
  }
  if (auto closed = platform::close_file(*file); !closed) {
    return std::unexpected(CopyError{CopyFailure::Write, platform::error_text(closed.error())});
  }
  return written;
}

Result<std::vector<ArchiveEntry>> list_archive_entries(const fs::path& path) {
  // Data is never requested here; the next header call skips over it. An error partway discards
  // the entries gathered so far.
  TarArchiveHandle archive = MURMLET_TRY(open_tar_gz_archive(path));
  std::vector<ArchiveEntry> entries;
  while (auto entry = MURMLET_TRY(read_next_archive_entry(*archive))) entries.push_back(std::move(*entry));
  return entries;
}

// Rebuilds the name from its parts: "/a/./b//c" gives "a/b/c" and "C:/x" gives "x". Nothing is
// returned for any "..", even a harmless "a/../b", while "./" gives an empty path, so callers must
// tell these two results apart.
std::optional<fs::path> archive_member_relative_path(std::string_view path) {
  fs::path relative;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    // Dropping empty parts is what makes an absolute name relative. It leaves "first" set, so the
    // drive in "/C:/x" is still recognised, whereas "a/C:/x" keeps its "C:".
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (first && is_drive_part(part)) {
      first = false;
      continue;
    }
    first = false;
    relative /= fs::path(std::string(part));
  }
  return relative;
}

// Call this directly after reading the header that produced the entry, because a regular file's
// contents come from the archive's current position.
std::expected<UnpackOutcome, UnpackError> unpack_archive_entry_inside(TarArchive& archive, const ArchiveEntry& entry,
                                                                      const fs::path& folder) {
  auto relative = archive_member_relative_path(entry.path);
  if (!relative) {
    return std::unexpected(
        UnpackError{UnpackFailure::ParentFolderPart, fmt::format("{}: the path leads out of the folder", entry.path)});
  }
  if (relative->empty()) return UnpackOutcome::SkippedFolderItself;
  const fs::path destination = folder / *relative;
  const fs::path parent = destination.parent_path();

  switch (entry.kind) {
    case ArchiveEntryKind::Directory: {
      // The folder's stored permissions are not applied, so a read-only folder entry cannot block
      // the files that follow it.
      if (auto made = prepare_folder_inside(folder, destination, entry); !made) return std::unexpected(made.error());
      return UnpackOutcome::Unpacked;
    }
    case ArchiveEntryKind::Regular: {
      if (auto made = prepare_folder_inside(folder, parent, entry); !made) return std::unexpected(made.error());
      if (auto cleared = clear_name(destination, entry); !cleared) return std::unexpected(cleared.error());
      if (auto written = write_entry_file(archive, entry, destination); !written) {
        return std::unexpected(written.error());
      }
      return UnpackOutcome::Unpacked;
    }
    case ArchiveEntryKind::SymbolicLink: {
      // Tested before anything is created, so a refused link leaves no new folders behind. The
      // target need not exist yet.
      if (!is_confined_link_target(entry.link_target)) return unpack_error(entry, "the link leads out of the folder");
      if (auto made = prepare_folder_inside(folder, parent, entry); !made) return std::unexpected(made.error());
      if (auto cleared = clear_name(destination, entry); !cleared) return std::unexpected(cleared.error());
      if (auto linked = platform::create_symbolic_link(entry.link_target, destination); !linked) {
        return unpack_error(entry, linked.error());
      }
      return UnpackOutcome::Unpacked;
    }
    case ArchiveEntryKind::HardLink: {
      // A hard link names its target from the archive's root, not from the link's own folder:
      // "a/b" linking to "x/y" means x/y below the folder.
      auto target = archive_member_relative_path(entry.link_target);
      if (!target || target->empty()) return unpack_error(entry, "the link leads out of the folder");
      const fs::path existing = folder / *target;
      auto status = platform::file_status(existing, platform::FollowLinks::No);
      if (!status || status->kind != platform::FileKind::Regular) {
        return unpack_error(entry, "the link does not name a file unpacked before it");
      }
      // The status query looks at the last part of the path without following it, but a parent
      // could still be a link, so the whole path is resolved as well.
      if (auto inside = resolve_model_path(folder, existing); !inside) {
        return unpack_error(entry, inside.error().message);
      }
      if (auto made = prepare_folder_inside(folder, parent, entry); !made) return std::unexpected(made.error());
      // An entry may link to itself, for example "a" to "./a". Clearing the name first would then
      // delete the very file to be linked.
      if (existing == destination) return UnpackOutcome::Unpacked;
      if (auto cleared = clear_name(destination, entry); !cleared) return std::unexpected(cleared.error());
      if (auto linked = platform::create_hard_link(existing, destination); !linked) {
        return unpack_error(entry, linked.error());
      }
      return UnpackOutcome::Unpacked;
    }
    case ArchiveEntryKind::Other: break;
  }
  return unpack_error(entry, "this kind of entry cannot be unpacked");
}

}  // namespace murmlet
