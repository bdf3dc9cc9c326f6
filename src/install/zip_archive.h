#pragma once
// Reading ZIP archives entry by entry, with what libarchive does not report: each entry's
// compression method and the Unix mode stored with it. Package checks refuse entries by these
// before any of their data is read.
//
//   auto archive = open_zip_archive(std::move(file));        // takes the descriptor
//   for (std::uint64_t i = 0; i < zip_entry_count(*archive); ++i) {
//     auto entry = read_zip_entry_info(*archive, i);
//     auto reader = open_zip_entry(*archive, i);  ...  read_zip_entry_data(*reader, buffer);
//   }
//
// Errors carry libzip's description alone; callers put their sentence in front.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/files.h"

namespace murmlet {

// Compression methods as the archive stores them.
inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflated = 8;

struct ZipEntryInfo {
  std::string name;              // the stored bytes, unchanged: no decoding, no separator rewriting
  std::uint64_t size_bytes = 0;  // unpacked, as the central directory says
  std::uint16_t compression_method = kZipMethodStored;
  // The upper half of the external attributes, where Unix tools keep st_mode; none when that
  // half is zero (archives made on systems that store no Unix mode).
  std::optional<std::uint32_t> unix_mode;
};

// Whether a stored Unix mode marks a symbolic link.
bool zip_mode_is_symbolic_link(std::uint32_t unix_mode);

struct ZipArchiveHandle;
struct ZipArchiveCloser {
  void operator()(ZipArchiveHandle* archive) const;
};
using ZipArchive = std::unique_ptr<ZipArchiveHandle, ZipArchiveCloser>;

// Reads the archive's directory from `file` (open for reading), checking that the directory and
// the entries' local headers agree. The archive owns the descriptor from then on.
std::expected<ZipArchive, std::string> open_zip_archive(platform::UniqueFd file);

std::uint64_t zip_entry_count(ZipArchiveHandle& archive);

std::expected<ZipEntryInfo, std::string> read_zip_entry_info(ZipArchiveHandle& archive, std::uint64_t index);

struct ZipEntryReaderHandle;
struct ZipEntryReaderCloser {
  void operator()(ZipEntryReaderHandle* reader) const;
};
using ZipEntryReader = std::unique_ptr<ZipEntryReaderHandle, ZipEntryReaderCloser>;

// The unpacked data of one entry; the archive must outlive the reader.
std::expected<ZipEntryReader, std::string> open_zip_entry(ZipArchiveHandle& archive, std::uint64_t index);

// Up to `buffer.size()` bytes; 0 at the end of the entry. A checksum that does not match the data
// is an error at the end.
std::expected<std::size_t, std::string> read_zip_entry_data(ZipEntryReaderHandle& reader, std::span<char> buffer);

}  // namespace murmlet
