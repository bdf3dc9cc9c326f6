#include "audio/saved_wav.h"

#include <fcntl.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "platform/file_reading.h"
#include "platform/files.h"

namespace murmlet {

namespace {

constexpr std::uint32_t kSizeMarker = 0xFFFFFFFF;

// Reads exactly `count` bytes at `offset`; a short read counts as a failure. Positions are kept
// by the walk itself, so a chunk body is skipped without touching it.
bool read_exact_at(const platform::UniqueFd& file, std::uint64_t offset, unsigned char* bytes, std::size_t count) {
  auto got = platform::read_at(file, offset, bytes, count);
  return got && *got == count;
}

std::uint16_t u16_at(const unsigned char* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }

std::uint32_t u32_at(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::uint64_t u64_at(const unsigned char* bytes) {
  return static_cast<std::uint64_t>(u32_at(bytes)) | (static_cast<std::uint64_t>(u32_at(bytes + 4)) << 32);
}

bool id_is(const unsigned char* bytes, std::string_view id) { return std::memcmp(bytes, id.data(), 4) == 0; }

}  // namespace

Result<MeetingWavLayout> open_meeting_wav(const std::filesystem::path& path) {
  auto file = platform::open_path(path, O_RDONLY);
  if (!file) return fail("Cannot open saved meeting audio: " + platform::error_text(file.error()));
  auto status = platform::open_file_status(*file);
  if (!status) return fail(platform::error_text(status.error()));
  const std::uint64_t file_length = status->size_bytes;

  unsigned char header[12];
  if (file_length < sizeof header || !read_exact_at(*file, 0, header, sizeof header)) {
    return fail("Meeting audio has an incomplete WAV header.");
  }
  MeetingWavLayout layout;
  layout.rf64 = id_is(header, "RF64");
  if ((!layout.rf64 && !id_is(header, "RIFF")) || !id_is(header + 8, "WAVE")) {
    return fail("Meeting audio must be a valid RIFF or RF64 WAV file.");
  }
  std::uint64_t end = 0;
  if (layout.rf64) {
    if (u32_at(header + 4) != kSizeMarker) return fail("RF64 audio has an invalid size marker.");
    end = file_length;  // until ds64 gives the real length
  } else {
    end = static_cast<std::uint64_t>(u32_at(header + 4)) + 8;
  }
  if (end > file_length || end < 12) return fail("Meeting audio is incomplete. Its WAV length exceeds the saved file.");

  std::optional<std::uint64_t> ds64_data_size;
  std::uint64_t ds64_sample_count = 0;
  bool have_format = false;
  bool have_data = false;
  std::uint64_t position = 12;
  while (position != end) {
    if (position > end || end - position < 8) return fail("Meeting audio has an incomplete chunk header.");
    unsigned char chunk[8];
    if (!read_exact_at(*file, position, chunk, sizeof chunk)) return fail("Cannot read WAV chunk header.");
    const std::uint32_t raw_size = u32_at(chunk + 4);
    std::uint64_t size = raw_size;
    if (layout.rf64) {
      if (position == 12 && !id_is(chunk, "ds64")) return fail("RF64 audio is missing its ds64 size chunk.");
      if (raw_size == kSizeMarker) {
        if (!id_is(chunk, "data")) return fail("Unsupported RF64 extended chunk; convert this media before import.");
        if (!ds64_data_size) return fail("RF64 audio is missing its data size.");
        size = *ds64_data_size;
      }
    }
    const std::uint64_t body = position + 8;
    if (size > UINT64_MAX - body || body + size > end) {
      return fail("Meeting audio is incomplete. Its WAV data length exceeds the saved file.");
    }
    const std::uint64_t body_end = body + size;

    if (layout.rf64 && id_is(chunk, "ds64")) {
      if (position != 12 || size < 28) return fail("RF64 audio has an invalid ds64 chunk.");
      unsigned char sizes[28];
      if (!read_exact_at(*file, body, sizes, sizeof sizes)) return fail("Cannot read RF64 sizes.");
      std::uint64_t riff_size = u64_at(sizes);
      if (riff_size > UINT64_MAX - 8 || riff_size + 8 > file_length || riff_size + 8 < body_end) {
        return fail("RF64 audio is incomplete. Its length exceeds the saved file.");
      }
      end = riff_size + 8;
      std::uint64_t table_length = u32_at(sizes + 24);
      if (28 + 12 * table_length > size) return fail("RF64 audio has an incomplete size table.");
      ds64_data_size = u64_at(sizes + 8);
      ds64_sample_count = u64_at(sizes + 16);
    } else if (id_is(chunk, "fmt ")) {
      if (have_format || size < 16) return fail("Meeting audio has an invalid format chunk.");
      unsigned char format[16];
      if (!read_exact_at(*file, body, format, sizeof format)) return fail("Cannot read WAV format.");
      layout.format_tag = u16_at(format);
      layout.channels = u16_at(format + 2);
      layout.sample_rate = u32_at(format + 4);
      layout.byte_rate = u32_at(format + 8);
      layout.block_align = u16_at(format + 12);
      layout.bits_per_sample = u16_at(format + 14);
      have_format = true;
    } else if (id_is(chunk, "data")) {
      if (have_data) return fail("Meeting audio has multiple data chunks.");
      if (layout.rf64 && raw_size != kSizeMarker) return fail("RF64 audio has an invalid data size marker.");
      layout.data_offset = body;
      layout.data_length = size;
      have_data = true;
    }

    // An odd-sized body is followed by one pad byte.
    std::uint64_t next = body_end + (size % 2);
    if (next < body_end || next > end) return fail("Meeting audio is missing WAV chunk padding.");
    position = next;
  }

  if (!have_format) return fail("Meeting audio is missing its format chunk.");
  if (!have_data) return fail("Meeting audio is missing its data chunk.");
  if (layout.block_align == 0 || layout.byte_rate == 0 || layout.channels == 0 || layout.sample_rate == 0) {
    return fail("Meeting audio has an invalid WAV format.");
  }
  if (layout.data_length % layout.block_align != 0) return fail("WAV ends with an incomplete interleaved audio frame.");
  if (layout.rf64 && ds64_sample_count != 0 && layout.data_length / layout.block_align != ds64_sample_count) {
    return fail("RF64 audio has an inconsistent sample count.");
  }
  return layout;
}

}  // namespace murmlet
