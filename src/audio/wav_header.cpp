#include "audio/wav_header.h"

#include <cstring>
#include <limits>

namespace murmlet {

namespace {

void put_tag(WavHeader& header, std::size_t offset, const char (&tag)[5]) { std::memcpy(&header[offset], tag, 4); }

template <class T>
void put_little_endian(WavHeader& header, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    header[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
}

// The largest RIFF size the short form can state; 0xFFFFFFFF is the RF64 marker.
constexpr std::uint64_t kLargestRiffSize = 0xFFFF'FFFEu;
constexpr std::uint64_t kFirstPcmOverflow = std::uint64_t{1} << 63;
// From here on 80 + 2n no longer fits in a signed 64-bit file offset.
constexpr std::uint64_t kFirstWavOverflow = kFirstPcmOverflow - 40;

}  // namespace

Result<WavHeader> build_wav_header(std::uint64_t sample_count, std::uint32_t sample_rate) {
  if (sample_count >= kFirstPcmOverflow) return fail("PCM length overflow");
  if (sample_count >= kFirstWavOverflow) return fail("WAV length overflow");
  const std::uint64_t data_bytes = sample_count * 2;
  const std::uint64_t riff_size = data_bytes + 72;
  const bool long_form = riff_size > kLargestRiffSize;

  WavHeader header{};
  if (long_form) {
    put_tag(header, 0, "RF64");
    put_little_endian<std::uint32_t>(header, 4, 0xFFFF'FFFFu);
    put_tag(header, 8, "WAVE");
    put_tag(header, 12, "ds64");
    put_little_endian<std::uint32_t>(header, 16, 28);
    put_little_endian<std::uint64_t>(header, 20, riff_size);
    put_little_endian<std::uint64_t>(header, 28, data_bytes);
    put_little_endian<std::uint64_t>(header, 36, sample_count);
    // Bytes 44 to 47, the ds64 table length, stay 0.
  } else {
    put_tag(header, 0, "RIFF");
    put_little_endian<std::uint32_t>(header, 4, static_cast<std::uint32_t>(riff_size));
    put_tag(header, 8, "WAVE");
    put_tag(header, 12, "JUNK");
    put_little_endian<std::uint32_t>(header, 16, 28);
    // The 28-byte body stays zero: it is the room the ds64 chunk takes later.
  }
  put_tag(header, 48, "fmt ");
  put_little_endian<std::uint32_t>(header, 52, 16);
  put_little_endian<std::uint16_t>(header, 56, 1);  // PCM
  put_little_endian<std::uint16_t>(header, 58, 1);  // mono
  put_little_endian<std::uint32_t>(header, 60, sample_rate);
  put_little_endian<std::uint32_t>(header, 64, static_cast<std::uint32_t>(std::uint64_t{sample_rate} * 2));
  put_little_endian<std::uint16_t>(header, 68, 2);   // block align
  put_little_endian<std::uint16_t>(header, 70, 16);  // bits per sample
  put_tag(header, 72, "data");
  put_little_endian<std::uint32_t>(header, 76, long_form ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(data_bytes));
  return header;
}

}  // namespace murmlet
