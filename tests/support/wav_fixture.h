#pragma once
// Small WAV files written by tests: PCM of 8, 16, 24 or 32 bits, or 32-bit float.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace murmlet::testing {

enum class WavEncoding { Pcm8, Pcm16, Pcm24, Pcm32, Float32 };

// `samples` are interleaved, in -1 … 1; PCM values are rounded from them (8-bit PCM is unsigned,
// as WAV stores it).
void write_wav_file(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels,
                    WavEncoding encoding, const std::vector<double>& samples);

// A 16-bit PCM WAV of `frames` frames, written a block at a time and never held whole: each
// sample is `sample(frame, channel)`, in -1 … 1.
void write_generated_wav_file(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels,
                              std::uint64_t frames,
                              const std::function<double(std::uint64_t frame, std::uint16_t channel)>& sample);

}  // namespace murmlet::testing
