#pragma once
// Saved meetings to join, in a fresh data folder: records written by the record code and tracks
// built by hand as the track writer lays them out (the 80-byte header, then 16-bit samples), or
// through the WAV library for the formats a join refuses. Every sample of a track says which part
// and which track it belongs to and is never 0, so a joined track shows where each part and each
// stretch of silence lies.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/wav_header.h"
#include "meetings/meeting_record.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace murmlet::testing {

enum class JoinTrackKind { Mixed = 0, Microphone = 1, System = 2 };

// The value of sample `index` of track `kind` of part number `part` (from 0).
inline std::int16_t join_fixture_sample(std::size_t part, JoinTrackKind kind, std::uint64_t index) {
  return static_cast<std::int16_t>(1 + 1'000 * static_cast<int>(part) + 300 * static_cast<int>(kind) +
                                   static_cast<int>(index % 251));
}

enum class FixtureFormat { Mono16, Stereo16, Mono24 };

inline std::uint64_t samples_of(double seconds, std::uint32_t rate) {
  return static_cast<std::uint64_t>(std::llround(seconds * rate));
}

// A 16-bit mono track with the program's own header, or a file of another format.
inline void write_join_fixture_track(const std::filesystem::path& path, std::size_t part, JoinTrackKind kind,
                                     double seconds, std::uint32_t rate, FixtureFormat format = FixtureFormat::Mono16) {
  const std::uint64_t count = samples_of(seconds, rate);
  if (format != FixtureFormat::Mono16) {
    const std::uint16_t channels = format == FixtureFormat::Stereo16 ? 2 : 1;
    std::vector<double> samples(count * channels, 0.25);
    write_wav_file(path, rate, channels, format == FixtureFormat::Mono24 ? WavEncoding::Pcm24 : WavEncoding::Pcm16,
                   samples);
    return;
  }
  const WavHeader header = build_wav_header(count, rate).value();
  std::string bytes(header.begin(), header.end());
  bytes.reserve(bytes.size() + 2 * count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::uint16_t>(join_fixture_sample(part, kind, i));
    bytes.push_back(static_cast<char>(value & 0xff));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  write_file(path, bytes);
}

// One saved meeting to join.
struct JoinPartSpec {
  std::string title = "Standup";
  std::string source = "microphone";
  std::uint32_t rate = 16'000;
  double mixed_seconds = 1;
  std::optional<double> microphone_seconds;  // a separate track, when set
  std::optional<double> system_seconds;
  std::optional<std::uint32_t> separate_rate;  // the mixed rate unless set
  bool imported = false;                       // the record names the media it was imported from
  bool mixed_file = true;
  FixtureFormat mixed_format = FixtureFormat::Mono16;
  FixtureFormat microphone_format = FixtureFormat::Mono16;
  std::vector<std::string> warnings;
  std::vector<AudioOutage> outages;
  double missing_seconds = 0;
  std::string status = "ready";
  std::string created_at = "2026-03-02T09:00:00Z";
};

// Writes part number `part` (from 0) as meeting "part<part + 1>" into the meetings folder of
// `meetings`; its id.
inline std::string write_join_fixture_part(const MeetingLibraryContext& meetings, std::size_t part,
                                           const JoinPartSpec& spec) {
  const std::string id = "part" + std::to_string(part + 1);
  const MeetingAudioPaths paths = meeting_audio_paths(meetings.store, id).value();
  const std::uint32_t separate_rate = spec.separate_rate.value_or(spec.rate);
  if (spec.mixed_file) {
    write_join_fixture_track(paths.mixed, part, JoinTrackKind::Mixed, spec.mixed_seconds, spec.rate, spec.mixed_format);
  }
  if (spec.microphone_seconds) {
    write_join_fixture_track(paths.microphone, part, JoinTrackKind::Microphone, *spec.microphone_seconds, separate_rate,
                             spec.microphone_format);
  }
  if (spec.system_seconds) {
    write_join_fixture_track(paths.system, part, JoinTrackKind::System, *spec.system_seconds, separate_rate);
  }
  MeetingRecord record;
  record.detail.id = id;
  record.detail.title = spec.title;
  record.detail.created_at = spec.created_at;
  record.detail.status = spec.status;
  record.detail.source = spec.source;
  record.detail.duration_seconds = spec.mixed_seconds;
  record.detail.recording_warnings = spec.warnings;
  record.detail.audio_outages = spec.outages;
  record.detail.missing_seconds = spec.missing_seconds;
  record.outages_recorded = true;
  if (spec.imported) record.source_media = std::filesystem::path("/home/user/Videos/call.mp4");
  auto written = write_meeting_record(meetings, record);
  if (!written) throw std::runtime_error(written.error().message);
  return id;
}

// The 16-bit samples of a track file from byte 80 on.
inline std::vector<std::int16_t> track_samples_after_header(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  std::vector<std::int16_t> samples;
  for (std::size_t at = kWavHeaderBytes; at + 1 < bytes.size(); at += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                (static_cast<std::uint8_t>(bytes[at + 1]) << 8)));
  }
  return samples;
}

}  // namespace murmlet::testing
