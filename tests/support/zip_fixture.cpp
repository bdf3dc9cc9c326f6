/*
 * Assembles a ZIP archive in memory, with entries stored or deflated. For each entry, a local
 * header, the name and the data go to the archive, while a matching central record gathers in a
 * second string. That directory is appended after the last entry, followed by the end record that
 * says where it starts. The sizes and modes written come from the caller, so an archive can
 * declare a size that its data does not have.
 */
#include "support/zip_fixture.h"

#include <zlib.h>

#include <stdexcept>

namespace murmlet::testing {

namespace {

void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// Low half first, which makes all four bytes little-endian: 0x04034b50 comes out as 50 4B 03 04.
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

std::string raw_deflate(const std::string& data) {
  z_stream stream{};
  // Negative window bits select bare deflate data without the zlib header and trailer, as ZIP
  // stores it.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so a single deflate call can finish; the string is cut
  // to the real length afterwards.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
    deflateEnd(&stream);
    throw std::runtime_error("deflate failed");
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string make_zip_archive(const std::vector<ZipFixtureEntry>& entries) {
  constexpr std::uint32_t kVersionUnix = (3u << 8) | 20u;  // made by Unix, ZIP 2.0
  std::string archive;
  std::string directory;
  for (const ZipFixtureEntry& entry : entries) {
    const std::string stored = entry.method == kZipDeflated ? raw_deflate(entry.data) : entry.data;
    // The checksum covers the data before compression, whichever method is used.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    // A declared size replaces the real one in both headers, while the stored bytes, their length
    // and the checksum stay true to the data.
    const std::uint32_t size = entry.declared_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
    // Taken before the local header is appended, because the central record must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(archive.size());

    put32(archive, 0x04034b50);
    put16(archive, 20);  // version needed
    put16(archive, 0);   // flags
    put16(archive, entry.method);
    put16(archive, 0);     // time
    put16(archive, 0x21);  // date: 1980-01-01
    put32(archive, crc);
    put32(archive, static_cast<std::uint32_t>(stored.size()));
    put32(archive, size);
    put16(archive, static_cast<std::uint32_t>(entry.name.size()));
    put16(archive, 0);  // extra field length
    archive += entry.name;
    archive += stored;

    put32(directory, 0x02014b50);
    put16(directory, kVersionUnix);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, entry.method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(stored.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, 0);  // extra field length
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits: 0100644 is 0x81A4 and becomes 0x81A40000.
    put32(directory, entry.unix_mode ? (*entry.unix_mode << 16) : 0);
    put32(directory, offset);
    directory += entry.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  // The entry count appears twice, for this disk and for the whole archive, which are the same in
  // a single-disk archive.
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, directory_offset);
  put16(archive, 0);
  return archive;
}

}  // namespace murmlet::testing
