#pragma once
// The structural check of a saved meeting WAV (RIFF, or RF64 with 64-bit sizes): where the audio
// is and how it is laid out. Truncated or inconsistent files are refused, each with its own
// message, so later stages only see files that passed.

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace murmlet {

struct MeetingWavLayout {
  std::uint64_t data_offset = 0;  // first audio byte, just after the data chunk header
  std::uint64_t data_length = 0;  // audio bytes, from the data chunk or from ds64
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;   // as declared
  std::uint16_t format_tag = 0;  // 1 = PCM
  std::uint16_t channels = 0;
  std::uint16_t block_align = 0;  // bytes per frame
  std::uint16_t bits_per_sample = 0;
  bool rf64 = false;
};

// Opens the file read-only, walks its chunks without reading audio, and closes it again.
Result<MeetingWavLayout> open_meeting_wav(const std::filesystem::path& path);

}  // namespace murmlet
