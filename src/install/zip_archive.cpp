/*
 * Wraps libzip's C handles in owning pointers and turns its failures into error strings. An
 * archive is opened from a descriptor, its entries are addressed by index, and an opened entry is
 * read in chunks through its own reader. Failures to open the archive come as a bare code, later
 * ones from the error state libzip keeps on the archive or on the opened entry. A reader uses its
 * archive's data, so it must be closed first.
 */
#include "install/zip_archive.h"

#include <zip.h>

#include <utility>

namespace murmlet {

struct ZipArchiveHandle {
  zip_t* archive = nullptr;
};

struct ZipEntryReaderHandle {
  zip_file_t* file = nullptr;
};

namespace {

// The text is copied before zip_error_fini, which frees the storage zip_error_strerror may point
// into.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string zip_archive_error_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

constexpr std::uint32_t kUnixFileTypeMask = 0170000;
constexpr std::uint32_t kUnixSymbolicLink = 0120000;

}  // namespace

void ZipArchiveCloser::operator()(ZipArchiveHandle* archive) const {
  // Read only: nothing to write back, so the archive is discarded rather than closed.
  if (archive->archive != nullptr) zip_discard(archive->archive);
  delete archive;
}

void ZipEntryReaderCloser::operator()(ZipEntryReaderHandle* reader) const {
  if (reader->file != nullptr) zip_fclose(reader->file);
  delete reader;
}

// The type bits are compared as a whole: 0120777 masks to 0120000 and is a link, while 0100644
// masks to 0100000 and is not.
bool zip_mode_is_symbolic_link(std::uint32_t unix_mode) { return (unix_mode & kUnixFileTypeMask) == kUnixSymbolicLink; }

std::expected<ZipArchive, std::string> open_zip_archive(platform::UniqueFd file) {
  int code = 0;
  zip_t* opened = zip_fdopen(file.fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (opened == nullptr) return std::unexpected(zip_code_text(code));
  // libzip closes the descriptor with the archive.
  file.fd = -1;
  return ZipArchive(new ZipArchiveHandle{opened});
}

std::uint64_t zip_entry_count(ZipArchiveHandle& archive) {
  zip_int64_t count = zip_get_num_entries(archive.archive, 0);
  // libzip answers -1 for a null archive; cast directly, that would become a huge count and send a
  // caller's loop far past the end.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::expected<ZipEntryInfo, std::string> read_zip_entry_info(ZipArchiveHandle& archive, std::uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.archive, index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return std::unexpected(zip_archive_error_text(archive.archive));
  }
  // libzip flags in `valid` which fields it filled in. An entry lacking its name, size or method
  // is refused as inconsistent, so no unset field reaches the caller.
  const zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
  if ((stat.valid & needed) != needed) return std::unexpected(zip_code_text(ZIP_ER_INCONS));
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive.archive, index, 0, &system, &attributes) != 0) {
    return std::unexpected(zip_archive_error_text(archive.archive));
  }
  ZipEntryInfo info{
      .name = stat.name,
      .size_bytes = stat.size,
      .compression_method = stat.comp_method,
  };
  // Whatever system wrote the archive, a mode in the upper half is what an unpacker on this one
  // would apply, so it is reported whenever it is there.
  if (std::uint32_t mode = attributes >> 16; mode != 0) info.unix_mode = mode;
  return info;
}

std::expected<ZipEntryReader, std::string> open_zip_entry(ZipArchiveHandle& archive, std::uint64_t index) {
  zip_file_t* file = zip_fopen_index(archive.archive, index, 0);
  if (file == nullptr) return std::unexpected(zip_archive_error_text(archive.archive));
  return ZipEntryReader(new ZipEntryReaderHandle{file});
}

std::expected<std::size_t, std::string> read_zip_entry_data(ZipEntryReaderHandle& reader, std::span<char> buffer) {
  zip_int64_t count = zip_fread(reader.file, buffer.data(), buffer.size());
  // The sign is tested before the cast, since -1 would otherwise look like an enormous byte count.
  if (count < 0) return std::unexpected(std::string(zip_file_strerror(reader.file)));
  return static_cast<std::size_t>(count);
}

}  // namespace murmlet
