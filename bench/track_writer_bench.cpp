// One hour of 16 kHz audio written to a recording's three tracks through write_track_block in
// 800-sample blocks with a header rewrite every simulated second, set against raw pwrite(2) calls
// of the same bytes in the same block sizes to three files, measured in the same run (the goal
// is a ratio close to 1). Beside it the whole path of a recording of both sources: two 48 kHz
// sources in 10 ms chunks resampled, placed on their timelines and mixed into the three tracks,
// as a real-time factor (seconds of audio per second of work).
//
// The files go to a fresh folder in TMPDIR (else /tmp), about 350 MB at a time, removed after
// each run.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_file.h"
#include "recording/timeline.h"
#include "recording/track_writer.h"

namespace {

using namespace murmlet;

constexpr std::uint64_t kHourSamples = 3'600ull * kTrackSampleRate;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    auto made = platform::create_unique_folder(platform::temporary_folder(), "murmlet-track-bench-");
    if (made) path = *made;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

const std::vector<float>& tone_block() {
  static const std::vector<float> block = [] {
    std::vector<float> samples(kMixBlockSamples);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3F * std::sin(0.0785F * static_cast<float>(i));
    return samples;
  }();
  return block;
}

// The hour through three track writers; the seconds, or a negative value on failure.
double write_hour_through_tracks(const std::filesystem::path& folder) {
  std::vector<TrackWriter> tracks;
  for (const char* name : {"b.wav", "b.mic.wav", "b.system.wav"}) {
    auto track = create_track_file(folder / name);
    if (!track) return -1;
    tracks.push_back(std::move(*track));
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t index = 0; index < kHourSamples; index += kMixBlockSamples) {
    for (TrackWriter& track : tracks) {
      if (!write_track_block(track, index, tone_block())) return -1;
    }
    if ((index + kMixBlockSamples) % kTrackSampleRate == 0 && !flush_track_headers(tracks[0], tracks[1], tracks[2])) {
      return -1;
    }
  }
  for (TrackWriter& track : tracks) close_track_writer(track);
  return seconds_since(start);
}

// The same bytes in the same block sizes with pwrite(2), and 80 bytes a second at offset 0.
double write_hour_raw(const std::filesystem::path& folder) {
  std::vector<platform::UniqueFd> files;
  for (const char* name : {"r.wav", "r.mic.wav", "r.system.wav"}) {
    auto file = platform::open_path(folder / name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!file) return -1;
    files.push_back(std::move(*file));
  }
  std::vector<char> block(2 * kMixBlockSamples);
  for (std::size_t i = 0; i < kMixBlockSamples; ++i) {
    const std::int16_t value = track_sample_value(tone_block()[i]);
    block[2 * i] = static_cast<char>(value & 0xFF);
    block[2 * i + 1] = static_cast<char>((value >> 8) & 0xFF);
  }
  const char header[80] = {};
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t index = 0; index < kHourSamples; index += kMixBlockSamples) {
    for (auto& file : files) {
      if (::pwrite(file.fd, block.data(), block.size(), static_cast<off_t>(80 + 2 * index)) !=
          static_cast<ssize_t>(block.size())) {
        return -1;
      }
    }
    if ((index + kMixBlockSamples) % kTrackSampleRate == 0) {
      for (auto& file : files) {
        if (::pwrite(file.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return -1;
      }
    }
  }
  return seconds_since(start);
}

void BM_TrackWriterHourAgainstRawPwrite(benchmark::State& state) {
  double track_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    ScratchFolder tracks_folder;
    ScratchFolder raw_folder;
    if (tracks_folder.path.empty() || raw_folder.path.empty()) return state.SkipWithError("No scratch folder.");
    const double tracks = write_hour_through_tracks(tracks_folder.path);
    const double raw = write_hour_raw(raw_folder.path);
    if (tracks < 0) return state.SkipWithError("The track writers failed.");
    if (raw < 0) return state.SkipWithError("The raw writes failed.");
    track_seconds += tracks;
    raw_seconds += raw;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["tracks_s"] = track_seconds / iterations;
  state.counters["raw_pwrite_s"] = raw_seconds / iterations;
  // The track writers' time as a multiple of the raw writes' time.
  state.counters["tracks_per_raw"] = track_seconds / raw_seconds;
}
BENCHMARK(BM_TrackWriterHourAgainstRawPwrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Ten minutes of two 48 kHz sources through the resampler, the timelines and the mixer, with the
// recorder's pace: mixing 0.75 s behind the input and a header flush every second.
void BM_RecordingPathRealTimeFactor(benchmark::State& state) {
  constexpr std::uint32_t kSourceRate = 48'000;
  constexpr std::size_t kChunk = kSourceRate / 100;
  constexpr std::uint64_t kChunks = 600 * 100;
  std::vector<float> microphone_chunk(kChunk);
  std::vector<float> system_chunk(kChunk);
  for (std::size_t i = 0; i < kChunk; ++i) {
    microphone_chunk[i] = 0.4F * std::sin(0.0576F * static_cast<float>(i));
    system_chunk[i] = 0.3F * std::sin(0.131F * static_cast<float>(i));
  }
  double work_seconds = 0;
  for (auto _ : state) {
    ScratchFolder folder;
    if (folder.path.empty()) return state.SkipWithError("No scratch folder.");
    TimelineMixer mixer;
    auto mixed = create_track_file(folder.path / "p.wav");
    auto microphone = create_track_file(folder.path / "p.mic.wav");
    auto system = create_track_file(folder.path / "p.system.wav");
    if (!mixed || !microphone || !system) return state.SkipWithError("Cannot create the tracks.");
    mixer.mixed = std::move(*mixed);
    mixer.microphone = std::move(*microphone);
    mixer.system = std::move(*system);
    mixer.microphone_timeline.segment = begin_timeline_segment(0.0, kSourceRate);
    mixer.system_timeline.segment = begin_timeline_segment(0.0, kSourceRate);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t chunk = 1; chunk <= kChunks; ++chunk) {
      for (auto [timeline, samples] : {std::pair{&mixer.microphone_timeline, &microphone_chunk},
                                       std::pair{&mixer.system_timeline, &system_chunk}}) {
        auto out = resample_to_timeline(*timeline, *samples, false);
        if (!place_on_timeline(*timeline, out.first_index, out.samples, mixer.position)) {
          return state.SkipWithError("A chunk did not fit on its timeline.");
        }
      }
      const std::uint64_t now = chunk * kTrackSampleRate / 100;
      const std::uint64_t target = now > 12'000 ? now - 12'000 : 0;
      if (!mix_timeline(mixer, target, false)) return state.SkipWithError("Mixing failed.");
      if (chunk % 100 == 0 && !flush_track_headers(mixer.mixed, mixer.microphone, mixer.system)) {
        return state.SkipWithError("A header flush failed.");
      }
    }
    for (SourceTimeline* timeline : {&mixer.microphone_timeline, &mixer.system_timeline}) {
      if (!flush_source_timeline(*timeline, mixer.position)) return state.SkipWithError("The final flush failed.");
    }
    if (!mix_timeline(mixer, kChunks * kTrackSampleRate / 100, true))
      return state.SkipWithError("The final mix failed.");
    for (TrackWriter* track : {&mixer.mixed, &mixer.microphone, &mixer.system}) close_track_writer(*track);
    work_seconds += seconds_since(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["work_s"] = work_seconds / iterations;
  state.counters["real_time_factor"] = 600.0 * iterations / work_seconds;
}
BENCHMARK(BM_RecordingPathRealTimeFactor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
