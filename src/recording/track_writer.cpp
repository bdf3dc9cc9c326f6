/*
 * Stores float samples as 16-bit values at byte offsets computed from their index, so a stretch of
 * a track can be written again later. write_track_block is for new audio and raises
 * samples_written; write_track_samples leaves that count alone, which suits patching. The header
 * on disk follows the count only when rewrite_track_header runs. Seeks, reads and writes go
 * through the writer's calls, while creating and closing the file use the platform layer directly.
 */
#include "recording/track_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "audio/wav_header.h"
#include "platform/file_reading.h"
#include "platform/temp_file.h"

namespace murmlet {

namespace {

// With sample i at byte 80 + 2i, index 2^63 - 40 is the first whose offset reaches 2^64 and no
// longer fits in 64 bits.
constexpr std::uint64_t kFirstSampleOutOfRange = (std::uint64_t{1} << 63) - 40;
constexpr std::string_view kOutOfRangeMessage = "Recording size exceeds the supported 64-bit file range.";

// Byte offset of sample `index`, when it fits in 64 bits.
bool sample_offset(std::uint64_t index, std::uint64_t& offset) {
  // The limit is tested by dividing, so neither the doubling nor the addition below can wrap.
  if (index > (std::numeric_limits<std::uint64_t>::max() - kWavHeaderBytes) / 2) return false;
  offset = kWavHeaderBytes + 2 * index;
  return true;
}

// One seek and one write of all the bytes.
platform::SystemResult<void> write_at(const TrackWriter& writer, std::uint64_t offset, std::string_view bytes) {
  auto moved = writer.calls->seek(writer.file, offset);
  if (!moved) return moved;
  return writer.calls->write(writer.file, bytes);
}

}  // namespace

std::shared_ptr<const TrackFileCalls> system_track_file_calls() {
  static const auto calls = std::make_shared<const TrackFileCalls>(TrackFileCalls{
      .seek = platform::seek_file,
      .write = platform::write_all,
      .read_at = platform::read_at,
      .truncate = platform::truncate_file,
  });
  return calls;
}

Result<TrackWriter> create_track_file(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    auto created = platform::create_folders(parent, 0700);
    if (!created) return fail("Cannot create meeting folder: " + platform::error_text(created.error()));
  }
  // O_EXCL makes an existing file an error instead of overwriting a recording. Reading is needed
  // too, because late audio is remixed from samples read back from the track.
  auto file = platform::open_path(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!file) {
    return fail("Cannot create meeting audio " + path.string() + ": " + platform::error_text(file.error()));
  }
  TrackWriter writer;
  writer.path = path;
  writer.file = std::move(*file);
  MURMLET_TRY_VOID(finalize_track_header(writer));
  return writer;
}

Result<void> rewrite_track_header(TrackWriter& writer) {
  auto header = MURMLET_TRY(build_wav_header(writer.samples_written, writer.sample_rate));
  std::uint64_t end = 0;
  // Header and end offset are both worked out before the first write, so a count out of range
  // leaves the file untouched.
  if (!sample_offset(writer.samples_written, end)) return fail(std::string(kOutOfRangeMessage));
  auto written = write_at(writer, 0, std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  if (!written) return fail(platform::error_text(written.error()));
  auto moved = writer.calls->seek(writer.file, end);
  if (!moved) return fail(platform::error_text(moved.error()));
  return ok();
}

Result<void> finalize_track_header(TrackWriter& writer) {
  if (rewrite_track_header(writer)) return ok();
  auto again = rewrite_track_header(writer);
  if (again) return ok();
  return fail("Cannot finalize meeting audio " + writer.path.string() + ": " + again.error().message);
}

Result<void> flush_track_headers(TrackWriter& mixed, TrackWriter& microphone, TrackWriter& system) {
  Result<void> first = ok();
  // A failure on one track does not keep the headers of the others from being written.
  for (TrackWriter* writer : {&mixed, &microphone, &system}) {
    auto flushed = finalize_track_header(*writer);
    if (!flushed && first) first = std::move(flushed);
  }
  return first;
}

void close_track_writer(TrackWriter& writer) {
  if (writer.file.fd < 0) return;
  (void)rewrite_track_header(writer);
  (void)platform::close_file(writer.file);
}

Result<void> write_track_block(TrackWriter& writer, std::uint64_t index, std::span<const float> samples) {
  const std::uint64_t count = samples.size();
  std::uint64_t end = 0;
  std::uint64_t end_offset = 0;
  if (__builtin_add_overflow(index, count, &end) || end >= kFirstSampleOutOfRange || !sample_offset(end, end_offset)) {
    return fail(std::string(kOutOfRangeMessage));
  }
  MURMLET_TRY_VOID(write_track_samples(writer, index, samples));
  // The count rises only after the write succeeded, and never falls: with 1,600 samples written,
  // writing 0 to 799 again leaves it at 1,600.
  writer.samples_written = std::max(writer.samples_written, end);
  return ok();
}

std::int16_t track_sample_value(float sample) {
  // This must come first: the clamp lets NaN through, and converting NaN to an integer is
  // undefined. For the rest, 0.5 becomes 16383.5 and is stored as 16,384, while -1 becomes
  // -32,767.
  if (!std::isfinite(sample)) return 0;
  // std::round rounds halves away from zero; the clamp keeps -32768 out.
  return static_cast<std::int16_t>(std::round(std::clamp(sample, -1.0F, 1.0F) * 32767.0F));
}

Result<void> write_track_samples(TrackWriter& writer, std::uint64_t index, std::span<const float> samples) {
  std::uint64_t offset = 0;
  if (!sample_offset(index, offset)) return fail(std::string(kOutOfRangeMessage));
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Unsigned, so the shift below moves plain bits: -2 is FFFE and is stored as FE, then FF.
    const auto value = static_cast<std::uint16_t>(track_sample_value(samples[i]));
    bytes[2 * i] = static_cast<char>(value & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(value >> 8);
  }
  if (write_at(writer, offset, bytes)) return ok();
  // The second try seeks again, since a write that failed midway may have moved the file position.
  auto again = write_at(writer, offset, bytes);
  if (again) return ok();
  return fail("Cannot write meeting audio " + writer.path.string() + ": " + platform::error_text(again.error()));
}

}  // namespace murmlet
