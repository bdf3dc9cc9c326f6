#pragma once
// The diarization model's pinned constants: constants.npz, a small ZIP archive of NumPy .npy
// arrays, read under tight limits and checked value by value against the numbers the streaming
// algorithm was built for, so that the worker can rely on them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmlet {

inline constexpr std::size_t kDiarizationHiddenSize = 512;
inline constexpr std::size_t kDiarizationSpeakers = 8;

struct DiarizationConstants {
  std::int64_t hidden_size = 0;
  std::int64_t subsampling_factor = 0;
  std::int64_t num_speakers = 0;
  std::int64_t chunk_length = 0;
  std::int64_t chunk_right_context = 0;
  std::int64_t fifo_length = 0;
  std::int64_t speaker_cache_update_period = 0;
  std::int64_t speaker_cache_length = 0;
  std::int64_t speaker_cache_silence_frames_per_speaker = 0;
  float prediction_score_threshold = 0;
  float latest_frames_score_boost = 0;
  std::array<float, kDiarizationHiddenSize> silence_embeds{};
  // Derived per-slot counts.
  std::int64_t speaker_cache_length_per_speaker = 0;  // 32
  std::int64_t min_positive_scores = 0;               // 16
  std::int64_t strong_boost_count = 0;                // 24
  std::int64_t weak_boost_count = 0;                  // 48
};

// `<model_folder>/constants.npz`, read whole (at most 65,536 bytes) and checked; the first failure
// is the result.
Result<DiarizationConstants> read_diarization_constants(const std::filesystem::path& model_folder);

// The data bytes of one .npy array whose element type is `expected_type` ("<i8", "<f8" or "<f4")
// and whose shape is exactly `expected_shape` (empty for a scalar), under a strict reading of the
// format: versions 1 to 3 with minor 0, a header of at most 4,096 bytes holding exactly the keys
// descr, fortran_order (False) and shape, and data of exactly the declared size.
Result<std::string_view> parse_npy_array(std::string_view bytes, std::string_view expected_type,
                                         const std::vector<std::uint64_t>& expected_shape);

}  // namespace murmlet
