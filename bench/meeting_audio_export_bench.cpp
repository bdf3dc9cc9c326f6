// A meeting's 1 GiB mixed track exported as a WAV copy, set against a plain read-write loop in
// the same run that moves the same bytes through the same 64 KiB buffer and makes the same two
// flushes (the file, then its folder). The ratio of the two times is the cost of the export's
// checks, its temporary file and its verification. The export's peak resident memory is measured
// for a 64 MiB and the 1 GiB track: it does not grow with the file.
//
// The files go to TMPDIR (else /tmp), which needs about 3.2 GB free.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "meeting_export/audio_export.h"
#include "meetings/meeting_record.h"
#include "process_memory.h"
#include "support/temp_dir.h"

namespace {

using namespace murmlet;
namespace fs = std::filesystem;

constexpr std::uint64_t kLargeTrackBytes = 1ull << 30;
constexpr std::uint64_t kSmallTrackBytes = 64ull << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A data folder holding meeting "m1" whose mixed track has `bytes` bytes of varied content.
struct BenchLibrary {
  MeetingLibraryContext meetings;
  fs::path track;

  BenchLibrary(const fs::path& folder, std::uint64_t bytes) {
    fs::path data = fs::canonical(folder) / "data";
    fs::create_directories(data / "meetings");
    fs::create_directories(data / "migrations");
    meetings.store = make_data_store(data);
    track = data / "meetings" / "m1.wav";
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) & 0xff);
    std::ofstream out(track, std::ios::binary);
    for (std::uint64_t written = 0; written < bytes; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written)));
    }
    MeetingRecord record;
    record.detail.id = "m1";
    record.detail.title = "Benchmark";
    record.detail.created_at = "2026-01-05T09:03:07Z";
    record.detail.duration_seconds = 1;
    record.detail.status = "ready";
    record.detail.source = "both";
    record.outages_recorded = true;
    if (!out || !write_meeting_record(meetings, record)) std::fprintf(stderr, "Cannot set up the benchmark library.\n");
  }
};

// The raw loop: the same buffer size, the file and its folder flushed; the seconds, or -1.
double raw_copy(const fs::path& source, const fs::path& destination) {
  auto start = std::chrono::steady_clock::now();
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (in < 0 || out < 0) return -1;
  std::vector<char> buffer(kAudioExportBufferBytes);
  bool failed = false;
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) {
      failed = true;
      break;
    }
  }
  failed = ::fsync(out) != 0 || failed;
  ::close(out);
  ::close(in);
  int folder = ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  failed = folder < 0 || ::fsync(folder) != 0 || failed;
  if (folder >= 0) ::close(folder);
  return failed ? -1 : seconds_since(start);
}

// How far the export's peak resident memory rose above what the process held before it.
long export_peak_growth_kib(const fs::path& folder, std::uint64_t bytes) {
  BenchLibrary library(folder, bytes);
  fs::path destination = folder / "measured.wav";
  bench::reset_peak_resident();
  long before = bench::status_kib("VmRSS:");
  auto exported = export_meeting_audio_file(library.meetings, "m1", destination);
  long peak = bench::status_kib("VmHWM:");
  fs::remove(destination);
  fs::remove(library.track);
  return exported && *exported == bytes ? peak - before : -1;
}

void BM_MeetingAudioExportAgainstRawCopy(benchmark::State& state) {
  testing::TempDir folder;
  BenchLibrary library(folder.path(), kLargeTrackBytes);
  fs::path exported_path = folder.path() / "exported.wav";
  fs::path raw_path = folder.path() / "raw.wav";
  double export_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto exported = export_meeting_audio_file(library.meetings, "m1", exported_path);
    double elapsed = seconds_since(start);
    state.PauseTiming();
    if (!exported || *exported != kLargeTrackBytes) {
      return state.SkipWithError(exported ? "The export came out short." : exported.error().message.c_str());
    }
    fs::remove(exported_path);
    double raw = raw_copy(library.track, raw_path);
    fs::remove(raw_path);
    if (raw < 0) return state.SkipWithError("The raw copy failed.");
    export_seconds += elapsed;
    raw_seconds += raw;
    state.ResumeTiming();
  }
  fs::remove(library.track);
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeTrackBytes));
  state.counters["export_s"] = export_seconds / iterations;
  state.counters["raw_copy_s"] = raw_seconds / iterations;
  // Near 1 when the export costs what the copy itself costs.
  state.counters["export_per_raw"] = export_seconds / raw_seconds;
  state.counters["peak_growth_64MiB_KiB"] =
      static_cast<double>(export_peak_growth_kib(folder.path(), kSmallTrackBytes));
  state.counters["peak_growth_1GiB_KiB"] = static_cast<double>(export_peak_growth_kib(folder.path(), kLargeTrackBytes));
}
BENCHMARK(BM_MeetingAudioExportAgainstRawCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
