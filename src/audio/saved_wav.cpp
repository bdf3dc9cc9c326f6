/*
 * Checks the structure of a saved WAV file and then hands out its samples one at a time as floats.
 * open_wav_sample_reader first walks the chunks with open_meeting_wav, then opens the path again
 * for reading: RF64 through direct file reads, RIFF through libsndfile. Both kinds fill the same
 * block in WavSampleSource, which next_wav_sample empties and refills. An error met while filling
 * is kept in the source until the samples read before it have been handed out.
 */
#include "audio/saved_wav.h"

#include <fcntl.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/file_reading.h"
#include "platform/files.h"

namespace murmlet {

namespace {

// In an RF64 file this value in a 32-bit size field means that the real size stands in the ds64
// chunk.
constexpr std::uint32_t kSizeMarker = 0xFFFFFFFF;

// Reads exactly `count` bytes at `offset`; a short read counts as a failure. Positions are kept
// by the walk itself, so a chunk body is skipped without touching it.
bool read_exact_at(const platform::UniqueFd& file, std::uint64_t offset, unsigned char* bytes, std::size_t count) {
  auto got = platform::read_at(file, offset, bytes, count);
  return got && *got == count;
}

// Low byte first, whatever the byte order of the machine: 0x34 0x12 gives 0x1234.
std::uint16_t u16_at(const unsigned char* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }

std::uint32_t u32_at(const unsigned char* bytes) {
  // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::uint64_t u64_at(const unsigned char* bytes) {
  return static_cast<std::uint64_t>(u32_at(bytes)) | (static_cast<std::uint64_t>(u32_at(bytes + 4)) << 32);
}

// Compares exactly four bytes, so the id must have four characters; the format chunk's id is "fmt
// " with its space.
bool id_is(const unsigned char* bytes, std::string_view id) { return std::memcmp(bytes, id.data(), 4) == 0; }

// Samples are read in blocks of 8,192 bytes of audio.
constexpr std::size_t kReadBlockBytes = 8'192;

// RF64 audio, which is always 16-bit PCM, read here at the position of the next block.
struct Rf64File {
  platform::UniqueFd file;
  // Advances by the bytes actually read; starts at the data chunk's body.
  std::uint64_t offset = 0;
  std::array<unsigned char, kReadBlockBytes> bytes{};
};

// RIFF audio through libsndfile.
struct LibraryFile {
  // A plain pointer that does not close itself; WavSampleSourceClose does that.
  SNDFILE* file = nullptr;
};

}  // namespace

// The state behind a WavSampleReader. The position never exceeds the size of the block, and the
// two being equal means that the block is used up.
struct WavSampleSource {
  std::variant<Rf64File, LibraryFile> file;
  std::vector<float> samples;  // the block being handed out
  std::size_t position = 0;
  std::uint64_t remaining = 0;       // not yet handed out, the block's included
  std::optional<std::string> error;  // yielded once the block is handed out
};

// The deleter of the reader's source. The library handle has to be closed by hand before the
// delete, while an RF64 file is released by its UniqueFd member.
void WavSampleSourceClose::operator()(WavSampleSource* source) const {
  if (auto* library = std::get_if<LibraryFile>(&source->file); library != nullptr && library->file != nullptr) {
    sf_close(library->file);
  }
  delete source;
}

namespace {

// The next block of at most `source.remaining` samples; a short read leaves the samples it got
// and the error after them.
void read_rf64_block(WavSampleSource& source, Rf64File& rf64) {
  // At most 4,096 samples of 2 bytes. With 5,000 samples remaining, the first block has 4,096 and
  // the next 904, as remaining has dropped by then.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(source.remaining, kReadBlockBytes / 2));
  auto got = platform::read_at(rf64.file, rf64.offset, rf64.bytes.data(), wanted * 2);
  // A failed read counts as 0 bytes, so it takes the same path as a short one.
  const std::size_t bytes = got ? *got : 0;
  // An odd last byte is dropped: 5 bytes give 2 samples.
  source.samples.resize(bytes / 2);
  for (std::size_t i = 0; i < source.samples.size(); ++i) {
    // The cast restores the sign: 0x8000 becomes -32768 and then -1.0.
    const auto value = static_cast<std::int16_t>(u16_at(rf64.bytes.data() + 2 * i));
    source.samples[i] = static_cast<float>(value) / 32'768.0f;
  }
  rf64.offset += bytes;
  if (bytes < wanted * 2) {
    source.error = "RF64 audio ended before its declared length: " +
                   (got ? std::string("failed to fill whole buffer") : platform::error_text(got.error()));
  }
}

// libsndfile needs a count that is a multiple of the channel count. Both limits are: remaining
// starts as frames times channels, and block_samples is a whole number of frames. For 6 channels
// it is 341 * 6 = 2,046.
void read_library_block(WavSampleSource& source, LibraryFile& library, std::size_t block_samples) {
  const auto wanted = static_cast<sf_count_t>(std::min<std::uint64_t>(source.remaining, block_samples));
  source.samples.resize(static_cast<std::size_t>(wanted));
  // Normalised reading is the scaling wanted: WAV keeps an integer sample left-justified in its
  // container, so dividing the container by 2^(bits - 1) scales every declared depth to full range.
  const sf_count_t got = std::max<sf_count_t>(sf_read_float(library.file, source.samples.data(), wanted), 0);
  // Cut to what was read, so the zeros from the resize above are not handed out as audio.
  source.samples.resize(static_cast<std::size_t>(got));
  if (got < wanted) {
    source.error =
        sf_error(library.file) != SF_ERR_NO_ERROR ? sf_strerror(library.file) : "Failed to read enough bytes.";
  }
}

// The layout must come from open_meeting_wav, which has already checked the data range and the
// nonzero fields.
Result<WavSampleReader> open_rf64_sample_reader(const std::filesystem::path& path, const MeetingWavLayout& layout) {
  // The derived fields must agree with each other: stereo at 48,000 Hz needs a block_align of 4
  // and a byte_rate of 192,000. The product is taken in 64 bits so that it cannot wrap and match
  // by accident.
  if (layout.format_tag != 1 || layout.bits_per_sample != 16 || layout.block_align != 2 * layout.channels ||
      layout.byte_rate != std::uint64_t{layout.sample_rate} * layout.block_align || layout.sample_rate < 1 ||
      layout.sample_rate > kMaxWavSampleRate) {
    return fail("RF64 audio must use 16-bit PCM; import other media through the app's media converter.");
  }
  auto file = platform::open_regular_file(path, platform::FollowLinks::No);
  if (!file) return fail(platform::error_text(file.error()));
  platform::advise_sequential_read(*file);
  WavSampleReader reader{.sample_rate = layout.sample_rate,
                         .channels = layout.channels,
                         .bits_per_sample = 16,
                         .sample_kind = WavSampleKind::Integer,
                         .source = {}};
  // The remaining count is in samples over all channels, 2 bytes each: 192,000 bytes are 96,000
  // samples, one second of stereo at 48,000 Hz.
  reader.source.reset(new WavSampleSource{.file = Rf64File{.file = std::move(*file), .offset = layout.data_offset},
                                          .samples = {},
                                          .position = 0,
                                          .remaining = layout.data_length / 2,
                                          .error = std::nullopt});
  return reader;
}

Result<WavSampleReader> open_riff_sample_reader(const std::filesystem::path& path, const MeetingWavLayout& layout) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return fail(std::string("Cannot read WAV audio: ") + sf_strerror(nullptr));
  WavSampleReader reader;
  // The handle goes to the reader before any check, so every failing return below closes it
  // through the deleter.
  reader.source.reset(new WavSampleSource{.file = LibraryFile{file}});
  // These limits also make the narrowing casts to the reader's fields lossless.
  if (info.channels < 1 || info.channels > UINT16_MAX || info.samplerate < 1 ||
      static_cast<std::uint64_t>(info.samplerate) > kMaxWavSampleRate) {
    return fail("Invalid WAV audio format.");
  }
  // The encoding is the library's reading of the file, while the bit depth comes from the layout.
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
      if (layout.bits_per_sample < 1 || layout.bits_per_sample > 32) return fail("Unsupported PCM bit depth.");
      reader.sample_kind = WavSampleKind::Integer;
      break;
    case SF_FORMAT_FLOAT: reader.sample_kind = WavSampleKind::Float; break;
    // Compressed and 64-bit audio is not what a recording or an import leaves behind.
    default: return fail("Cannot read WAV audio: The wave format of the file is not supported.");
  }
  reader.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  reader.channels = static_cast<std::uint16_t>(info.channels);
  reader.bits_per_sample = layout.bits_per_sample;
  // Widened to 64 bits before the multiplication, since frames times channels can exceed 32 bits.
  reader.source->remaining = static_cast<std::uint64_t>(std::max<sf_count_t>(info.frames, 0)) * reader.channels;
  return reader;
}

}  // namespace

// Walks the chunks from byte 12 to the declared end without reading the audio itself. Each size is
// checked against that end before its body is used, and the walk must land on the end exactly. The
// returned layout therefore describes a data range inside the file, made of whole frames.
Result<MeetingWavLayout> open_meeting_wav(const std::filesystem::path& path) {
  // A meeting's audio is the data folder's own regular file, never a FIFO, a device or a link.
  auto file = platform::open_regular_file(path, platform::FollowLinks::No);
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
    // The size field leaves out the first 8 bytes of the file: 36 stands for a file of 44 bytes.
    // Bytes after the declared end are accepted and ignored.
    end = static_cast<std::uint64_t>(u32_at(header + 4)) + 8;
  }
  if (end > file_length || end < 12) return fail("Meeting audio is incomplete. Its WAV length exceeds the saved file.");

  std::optional<std::uint64_t> ds64_data_size;
  std::uint64_t ds64_sample_count = 0;
  bool have_format = false;
  bool have_data = false;
  std::uint64_t position = 12;
  while (position != end) {
    // A remainder of 1 to 7 bytes cannot hold the id and size of another chunk.
    if (position > end || end - position < 8) return fail("Meeting audio has an incomplete chunk header.");
    unsigned char chunk[8];
    if (!read_exact_at(*file, position, chunk, sizeof chunk)) return fail("Cannot read WAV chunk header.");
    const std::uint32_t raw_size = u32_at(chunk + 4);
    std::uint64_t size = raw_size;
    if (layout.rf64) {
      // The sizes in ds64 are needed to judge the later chunks, so it must come first.
      if (position == 12 && !id_is(chunk, "ds64")) return fail("RF64 audio is missing its ds64 size chunk.");
      // Only the data chunk may take its size from ds64. In a RIFF file the marker is an ordinary
      // size, which is too large to pass the check below.
      if (raw_size == kSizeMarker) {
        if (!id_is(chunk, "data")) return fail("Unsupported RF64 extended chunk; convert this media before import.");
        if (!ds64_data_size) return fail("RF64 audio is missing its data size.");
        size = *ds64_data_size;
      }
    }
    const std::uint64_t body = position + 8;
    // The first test rules out a wrapped sum, which would otherwise look like a small end; a size
    // taken from ds64 can be any 64-bit value.
    if (size > UINT64_MAX - body || body + size > end) {
      return fail("Meeting audio is incomplete. Its WAV data length exceeds the saved file.");
    }
    const std::uint64_t body_end = body + size;

    // Chunks with other ids match no branch and are skipped by their size.
    if (layout.rf64 && id_is(chunk, "ds64")) {
      if (position != 12 || size < 28) return fail("RF64 audio has an invalid ds64 chunk.");
      unsigned char sizes[28];
      if (!read_exact_at(*file, body, sizes, sizeof sizes)) return fail("Cannot read RF64 sizes.");
      std::uint64_t riff_size = u64_at(sizes);
      // The total must not wrap, must lie within the file and must at least cover the ds64 chunk
      // being read.
      if (riff_size > UINT64_MAX - 8 || riff_size + 8 > file_length || riff_size + 8 < body_end) {
        return fail("RF64 audio is incomplete. Its length exceeds the saved file.");
      }
      end = riff_size + 8;
      std::uint64_t table_length = u32_at(sizes + 24);
      // Each table entry takes 12 bytes, so 2 entries need 28 + 24 = 52 bytes. The entries are not
      // read, only their room is checked.
      if (28 + 12 * table_length > size) return fail("RF64 audio has an incomplete size table.");
      ds64_data_size = u64_at(sizes + 8);
      ds64_sample_count = u64_at(sizes + 16);
    } else if (id_is(chunk, "fmt ")) {
      // Only the first 16 bytes are used; a longer format chunk is accepted and the rest skipped.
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
    // The pad byte must lie within the declared end too: a 5-byte body at offset 20 ends at 25,
    // and the next chunk starts at 26.
    if (next < body_end || next > end) return fail("Meeting audio is missing WAV chunk padding.");
    position = next;
  }

  // Checked after the walk, so the format chunk may stand before or after the data.
  if (!have_format) return fail("Meeting audio is missing its format chunk.");
  if (!have_data) return fail("Meeting audio is missing its data chunk.");
  // Must precede the frame checks, which divide by block_align.
  if (layout.block_align == 0 || layout.byte_rate == 0 || layout.channels == 0 || layout.sample_rate == 0) {
    return fail("Meeting audio has an invalid WAV format.");
  }
  // With 4 bytes a frame, 10 bytes of data are refused.
  if (layout.data_length % layout.block_align != 0) return fail("WAV ends with an incomplete interleaved audio frame.");
  // A count of 0 in ds64 is taken as not given. Otherwise it must equal the number of frames, not
  // of single samples.
  if (layout.rf64 && ds64_sample_count != 0 && layout.data_length / layout.block_align != ds64_sample_count) {
    return fail("RF64 audio has an inconsistent sample count.");
  }
  return layout;
}

Result<WavSampleReader> open_wav_sample_reader(const std::filesystem::path& path) {
  const MeetingWavLayout layout = MURMLET_TRY(open_meeting_wav(path));
  // An RF64 file never reaches the library, which would read other shapes than 16-bit PCM.
  if (layout.rf64) return open_rf64_sample_reader(path, layout);
  return open_riff_sample_reader(path, layout);
}

// Returns the next interleaved sample, an error, or nothing at the end. After an error has been
// returned, the following calls return nothing.
std::optional<Result<float>> next_wav_sample(WavSampleReader& reader) {
  WavSampleSource& source = *reader.source;
  // A loop because a refill can come back empty. It still ends: with samples remaining, an empty
  // block always comes with an error, which the next pass returns.
  while (source.position == source.samples.size()) {
    if (source.error) {
      std::string error = std::move(*source.error);
      source.error.reset();
      source.remaining = 0;
      return fail(std::move(error));
    }
    if (source.remaining == 0) return std::nullopt;
    source.position = 0;
    // A library read asks for whole frames.
    const std::size_t block_samples = std::max<std::size_t>(kReadBlockBytes / 4 / reader.channels, 1) * reader.channels;
    if (auto* rf64 = std::get_if<Rf64File>(&source.file)) {
      read_rf64_block(source, *rf64);
    } else {
      read_library_block(source, std::get<LibraryFile>(source.file), block_samples);
    }
  }
  // Lowered per sample handed out and not per block read, so the count stays right in the middle
  // of a block.
  --source.remaining;
  return source.samples[source.position++];
}

// Counts single samples over all channels; divide by the channel count for frames. After a short
// read it still includes the missing samples until the error is returned.
std::uint64_t remaining_wav_samples(const WavSampleReader& reader) { return reader.source->remaining; }

}  // namespace murmlet
