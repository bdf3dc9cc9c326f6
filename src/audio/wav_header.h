#pragma once
// The 80-byte header of every 16-bit mono track the program writes, recordings and joined
// meetings alike. The short form (RIFF) carries a 28-byte JUNK chunk exactly where the long form
// (RF64) carries its ds64 sizes, so a file that grows past 4 GiB changes its header in place and
// its audio always starts at byte 80.

#include <array>
#include <cstdint>

#include "base/result.h"

namespace murmlet {

inline constexpr std::uint64_t kWavHeaderBytes = 80;
using WavHeader = std::array<std::uint8_t, kWavHeaderBytes>;

// The header for `sample_count` 16-bit mono samples at `sample_rate`. RF64 from 2,147,483,612
// samples on (where the RIFF size would pass 0xFFFFFFFE). A count of 2^63 or more: "PCM length
// overflow"; from 2^63 - 40 up: "WAV length overflow".
Result<WavHeader> build_wav_header(std::uint64_t sample_count, std::uint32_t sample_rate);

}  // namespace murmlet
