#pragma once
// The three 16 kHz mono 16-bit tracks of a recording (mixed, microphone, system), written in
// place at computed offsets: sample i lies at byte 80 + 2i. The header is rewritten at least once
// a second and when the writer closes, so a file is a valid WAV file at every moment; between
// rewrites it may hold more samples than its header names. There is no write buffer and no sync
// to storage: a crash loses at most what the kernel had not written back, never the file's shape.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace murmlet {

inline constexpr std::uint32_t kTrackSampleRate = 16'000;
// The header in front of every track's samples.
inline constexpr std::uint64_t kTrackHeaderBytes = 80;

// The file calls a track makes. Tests replace them to make a seek, a write or a read fail where
// a real file system will not fail on request.
struct TrackFileCalls {
  std::function<platform::SystemResult<void>(const platform::UniqueFd& file, std::uint64_t offset)> seek;
  std::function<platform::SystemResult<void>(const platform::UniqueFd& file, std::string_view bytes)> write;
  // Up to `size` bytes at `offset`, fewer only where the file ends.
  std::function<platform::SystemResult<std::size_t>(const platform::UniqueFd& file, std::uint64_t offset, void* buffer,
                                                    std::size_t size)>
      read_at;
  // Cuts the file to `size` bytes.
  std::function<platform::SystemResult<void>(const platform::UniqueFd& file, std::uint64_t size)> truncate;
};

// The calls of the platform layer.
std::shared_ptr<const TrackFileCalls> system_track_file_calls();

struct TrackWriter {
  std::filesystem::path path;
  std::uint64_t samples_written = 0;  // the highest sample index written plus one
  platform::UniqueFd file;
  std::uint32_t sample_rate = kTrackSampleRate;
  std::shared_ptr<const TrackFileCalls> calls = system_track_file_calls();
};

// Creates the missing parent folders (0700) and the file itself (0600), which must not exist yet,
// and writes the header for 0 samples. When that header cannot be written the file stays on disk
// and the error comes back.
Result<TrackWriter> create_track_file(const std::filesystem::path& path);

// Writes the header for the samples written so far and moves the file position past them.
Result<void> rewrite_track_header(TrackWriter& writer);

// rewrite_track_header, tried once more when it fails: "Cannot finalize meeting audio {path}: ...".
Result<void> finalize_track_header(TrackWriter& writer);

// finalize_track_header on all three, in this order; the first error.
Result<void> flush_track_headers(TrackWriter& mixed, TrackWriter& microphone, TrackWriter& system);

// The last header rewrite, whose failure changes nothing any more, then the close.
void close_track_writer(TrackWriter& writer);

// Writes `samples` from sample `index` on and counts them as written. An end past the 64-bit file
// range: "Recording size exceeds the supported 64-bit file range.".
Result<void> write_track_block(TrackWriter& writer, std::uint64_t index, std::span<const float> samples);

// Writes `samples` at sample `index` as signed 16-bit values: non-finite values become 0, others
// are clamped to [-1, 1] and scaled by 32,767 with halves rounded away from zero. A failed seek or
// write is tried once more: "Cannot write meeting audio {path}: ...". The count of samples written
// does not change.
Result<void> write_track_samples(TrackWriter& writer, std::uint64_t index, std::span<const float> samples);

// The 16-bit value a sample is stored as.
std::int16_t track_sample_value(float sample);

}  // namespace murmlet
