/*
 * Builds WAV files from samples given as doubles, as a fixed header followed by interleaved
 * little-endian data. One writer encodes a whole vector in memory in the chosen format, the other
 * asks a callback for each sample and writes 16-bit PCM in blocks. Both share the header builder
 * and the rounding to integers, so their PCM values agree.
 */
#include "support/wav_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace murmlet::testing {
namespace {

// Lowest byte first: 0x1234 in two bytes gives 34 12. A negative value cast to unsigned keeps its
// two's complement bits, so -2 gives FE FF.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

int bits_of(WavEncoding encoding) {
  switch (encoding) {
    case WavEncoding::Pcm8: return 8;
    case WavEncoding::Pcm16: return 16;
    case WavEncoding::Pcm24: return 24;
    case WavEncoding::Pcm32:
    case WavEncoding::Float32: return 32;
  }
  return 16;
}

// The 44-byte header of plain PCM or float audio.
std::string wav_header(std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t format_tag, int bits,
                       std::uint64_t data_bytes) {
  const int bytes = bits / 8;
  std::string header = "RIFF";
  // The RIFF size leaves out its own eight bytes: 44 - 8 = 36 header bytes plus the data.
  put_le(header, 36 + data_bytes, 4);
  header += "WAVEfmt ";
  put_le(header, 16, 4);
  put_le(header, format_tag, 2);
  put_le(header, channels, 2);
  put_le(header, sample_rate, 4);
  // Bytes per second: 16000 Hz, 2 channels and 2 bytes make 64000.
  put_le(header, std::uint64_t{sample_rate} * channels * bytes, 4);
  put_le(header, channels * bytes, 2);
  put_le(header, bits, 2);
  header += "data";
  put_le(header, data_bytes, 4);
  return header;
}

std::int64_t pcm_value(double sample, int bits) {
  const double scale = std::ldexp(1.0, bits - 1);
  const auto value = static_cast<std::int64_t>(std::llround(std::clamp(sample, -1.0, 1.0) * scale));
  // The positive side has one step less than the negative. At 16 bits the scale is 32768, so 0.5
  // gives 16384 and -1 gives -32768, but 1 rounds to 32768 and is cut to 32767.
  return std::clamp<std::int64_t>(value, -static_cast<std::int64_t>(scale), static_cast<std::int64_t>(scale) - 1);
}

}  // namespace

void write_generated_wav_file(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels,
                              std::uint64_t frames,
                              const std::function<double(std::uint64_t frame, std::uint16_t channel)>& sample) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << wav_header(sample_rate, channels, 1, 16, frames * channels * 2);
  std::string block;
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    for (std::uint16_t channel = 0; channel < channels; ++channel) {
      put_le(block, static_cast<std::uint64_t>(pcm_value(sample(frame, channel), 16)), 2);
    }
    // Checked after each whole frame, so the block stays near 64 KiB however long the audio is;
    // the remainder is written after the loop.
    if (block.size() >= 65'536) {
      file << block;
      block.clear();
    }
  }
  file << block;
}

void write_wav_file(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels,
                    WavEncoding encoding, const std::vector<double>& samples) {
  const int bits = bits_of(encoding);
  const int bytes = bits / 8;
  std::string data;
  for (double sample : samples) {
    if (encoding == WavEncoding::Float32) {
      float value = static_cast<float>(sample);
      std::uint32_t raw;
      std::memcpy(&raw, &value, 4);
      put_le(data, raw, 4);
      continue;
    }
    std::int64_t value = pcm_value(sample, bits);
    // Shifts the signed range to 0 … 255: -128 becomes 0, silence 128 and 127 becomes 255.
    if (encoding == WavEncoding::Pcm8) value += 128;
    put_le(data, static_cast<std::uint64_t>(value), bytes);
  }
  write_file(path,
             wav_header(sample_rate, channels, encoding == WavEncoding::Float32 ? 3 : 1, bits, data.size()) + data);
}

}  // namespace murmlet::testing
