/*
 * Builds member descriptions and streams them through libarchive into a gzip-compressed pax
 * archive on disk, or through a scratch file into a string. Each member becomes a header, followed
 * by data only for a file that has some. Paths and link targets are passed on unchecked, so a test
 * can describe an archive that an extractor should refuse.
 */
#include "support/tar_fixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace murmlet::testing {

TarMember tar_file(std::string path, std::string data, unsigned mode) {
  return TarMember{.path = std::move(path), .data = std::move(data), .mode = mode};
}
TarMember tar_folder(std::string path) {
  return TarMember{.path = std::move(path), .kind = TarMember::Kind::Folder, .mode = 0755};
}
TarMember tar_symbolic_link(std::string path, std::string target) {
  return TarMember{
      .path = std::move(path), .kind = TarMember::Kind::SymbolicLink, .link_target = std::move(target), .mode = 0777};
}
TarMember tar_hard_link(std::string path, std::string target) {
  return TarMember{.path = std::move(path), .kind = TarMember::Kind::HardLink, .link_target = std::move(target)};
}

void write_tar_gz(const std::filesystem::path& path, const std::vector<TarMember>& members) {
  struct archive* writer = archive_write_new();
  auto check = [&](int status, const char* what) {
    // libarchive's codes fall with severity: ARCHIVE_WARN (-20) passes, while ARCHIVE_FAILED (-25)
    // and ARCHIVE_FATAL (-30) throw.
    if (status < ARCHIVE_WARN) {
      // The text is copied before the writer is freed, because the writer owns the error string.
      std::string message =
          std::string(what) + ": " + (archive_error_string(writer) ? archive_error_string(writer) : "");
      archive_write_free(writer);
      throw std::runtime_error(message);
    }
  };
  check(archive_write_add_filter_gzip(writer), "gzip");
  check(archive_write_set_format_pax_restricted(writer), "format");
  check(archive_write_open_filename(writer, path.c_str()), "open");
  for (const TarMember& member : members) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.path.c_str());
    archive_entry_set_perm(entry, member.mode);
    switch (member.kind) {
      case TarMember::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it must be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
        break;
      case TarMember::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarMember::Kind::SymbolicLink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, member.link_target.c_str());
        break;
      case TarMember::Kind::HardLink:
        // A hard link is a regular entry that names another member and carries no data of its own,
        // hence the size of 0.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, member.link_target.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    int status = archive_write_header(writer, entry);
    // Freed before the status is checked, so a throw does not leak the entry.
    archive_entry_free(entry);
    check(status, "header");
    if (member.kind == TarMember::Kind::File && !member.data.empty()) {
      // This call returns a byte count or a negative code, so any negative result is turned into a
      // fatal status for check().
      if (archive_write_data(writer, member.data.data(), member.data.size()) < 0) check(ARCHIVE_FATAL, "data");
    }
  }
  // Closing writes the end of the archive and flushes the compressor, so a late write error shows
  // up here.
  check(archive_write_close(writer), "close");
  archive_write_free(writer);
}

// The scratch file has a fixed name, so calls running at the same time need different folders. The
// file is removed afterwards, the folder stays.
std::string tar_gz_bytes(const std::filesystem::path& scratch_folder, const std::vector<TarMember>& members) {
  std::filesystem::create_directories(scratch_folder);
  const std::filesystem::path path = scratch_folder / "archive.tar.gz";
  write_tar_gz(path, members);
  std::string bytes = read_file(path);
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace murmlet::testing
