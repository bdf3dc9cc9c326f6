#include "support/wav_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace murmlet::testing {
namespace {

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

}  // namespace

void write_wav_file(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels,
                    WavEncoding encoding, const std::vector<double>& samples) {
  const int bits = bits_of(encoding);
  const int bytes = bits / 8;
  std::string data;
  for (double sample : samples) {
    double clamped = std::clamp(sample, -1.0, 1.0);
    if (encoding == WavEncoding::Float32) {
      float value = static_cast<float>(sample);
      std::uint32_t raw;
      std::memcpy(&raw, &value, 4);
      put_le(data, raw, 4);
      continue;
    }
    double scale = std::ldexp(1.0, bits - 1);
    auto value = static_cast<std::int64_t>(std::llround(clamped * scale));
    value = std::clamp<std::int64_t>(value, -static_cast<std::int64_t>(scale), static_cast<std::int64_t>(scale) - 1);
    if (encoding == WavEncoding::Pcm8) value += 128;
    put_le(data, static_cast<std::uint64_t>(value), bytes);
  }
  std::string file = "RIFF";
  put_le(file, 36 + data.size(), 4);
  file += "WAVEfmt ";
  put_le(file, 16, 4);
  put_le(file, encoding == WavEncoding::Float32 ? 3 : 1, 2);
  put_le(file, channels, 2);
  put_le(file, sample_rate, 4);
  put_le(file, std::uint64_t{sample_rate} * channels * bytes, 4);
  put_le(file, channels * bytes, 2);
  put_le(file, bits, 2);
  file += "data";
  put_le(file, data.size(), 4);
  file += data;
  write_file(path, file);
}

}  // namespace murmlet::testing
