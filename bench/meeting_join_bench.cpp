// Four 15-minute meetings recorded from both sources (three 16 kHz tracks each, 345 MB in all)
// joined into one, set against a plain loop in the same run that reads and writes the same bytes
// through the same 1 MiB buffer with the same flushes (each of the three tracks, then the folder)
// and the same renames. The ratio of the two times is the cost of the join's checks, records and
// silence bookkeeping over the copy itself.
//
// The files go to TMPDIR (else /tmp), which needs about 1.1 GB free.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/runtime.h"
#include "audio/wav_header.h"
#include "features/meetings/join.h"
#include "meetings/joined_tracks.h"
#include "meetings/meeting_record.h"
#include "store/settings.h"
#include "support/temp_dir.h"

namespace {

using namespace murmlet;
namespace fs = std::filesystem;

constexpr std::uint64_t kPartSamples = 15ull * 60 * 16'000;
constexpr std::size_t kPartCount = 4;
constexpr std::array<const char*, 3> kTrackSuffixes = {".wav", ".mic.wav", ".system.wav"};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One 15-minute track with the program's own header and varied samples.
bool write_bench_track(const fs::path& path, std::size_t part, std::size_t track) {
  const Result<WavHeader> header = build_wav_header(kPartSamples, 16'000);
  if (!header) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + part * 7 + track) & 0xff);
  for (std::uint64_t left = 2 * kPartSamples; left > 0;) {
    const std::uint64_t piece = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(piece));
    left -= piece;
  }
  return static_cast<bool>(out);
}

// A data folder with the four parts "part1" to "part4" and a runtime over it.
struct BenchLibrary {
  fs::path data;
  std::shared_ptr<Runtime> runtime;
  std::vector<std::string> ids;
  bool ready = true;

  explicit BenchLibrary(const fs::path& folder) : data(fs::canonical(folder) / "data") {
    fs::create_directories(data / "meetings");
    runtime = std::make_shared<Runtime>(
        make_data_store(data), initial_app_state(default_settings(), std::nullopt, PermissionState::Unsupported));
    for (std::size_t part = 0; part < kPartCount; ++part) {
      const std::string id = "part" + std::to_string(part + 1);
      for (std::size_t track = 0; track < kTrackSuffixes.size(); ++track) {
        ready = write_bench_track(meetings() / (id + kTrackSuffixes[track]), part, track) && ready;
      }
      MeetingRecord record;
      record.detail.id = id;
      record.detail.title = "Design review " + std::to_string(part + 1);
      record.detail.created_at = "2026-01-05T09:03:07Z";
      record.detail.duration_seconds = 900;
      record.detail.status = "ready";
      record.detail.source = "both";
      record.outages_recorded = true;
      ready = write_meeting_record(runtime->meetings, record).has_value() && ready;
      ids.push_back(id);
    }
  }

  fs::path meetings() const { return data / "meetings"; }

  void remove_meeting(const std::string& id) const {
    for (const char* suffix : kTrackSuffixes) fs::remove(meetings() / (id + suffix));
    fs::remove(meetings() / (id + ".json"));
  }
};

// The plain loop: per track a temporary file, the 80-byte header, each part's samples through one
// 1 MiB buffer, a flush, the rename; then the folder's flush. The seconds, or -1.
double raw_join(const BenchLibrary& library) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(kJoinWriteBufferBytes);
  bool failed = false;
  for (const char* suffix : kTrackSuffixes) {
    const fs::path temporary = library.meetings() / (std::string("raw") + suffix + ".tmp");
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return -1;
    std::size_t used = 0;
    auto flush = [&] {
      failed = ::write(out, buffer.data(), used) != static_cast<ssize_t>(used) || failed;
      used = 0;
    };
    const WavHeader header = build_wav_header(kPartSamples * kPartCount, 16'000).value();
    std::copy(header.begin(), header.end(), buffer.begin());
    used = header.size();
    for (const std::string& id : library.ids) {
      const int in = ::open((library.meetings() / (id + suffix)).c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0 || ::lseek(in, 80, SEEK_SET) != 80) return -1;
      for (std::uint64_t left = 2 * kPartSamples; left > 0;) {
        if (used == buffer.size()) flush();
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size() - used));
        const ssize_t got = ::read(in, buffer.data() + used, room);
        if (got <= 0) return -1;
        used += static_cast<std::size_t>(got);
        left -= static_cast<std::uint64_t>(got);
      }
      ::close(in);
    }
    flush();
    failed = ::fsync(out) != 0 || failed;
    failed = ::close(out) != 0 || failed;
    const fs::path final_path = library.meetings() / (std::string("raw") + suffix);
    failed = ::rename(temporary.c_str(), final_path.c_str()) != 0 || failed;
  }
  const int folder = ::open(library.meetings().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  failed = folder < 0 || ::fsync(folder) != 0 || failed;
  if (folder >= 0) ::close(folder);
  return failed ? -1 : seconds_since(start);
}

void BM_MeetingJoinAgainstRawCopy(benchmark::State& state) {
  testing::TempDir folder;
  BenchLibrary library(folder.path());
  if (!library.ready) return state.SkipWithError("Cannot set up the benchmark library.");
  const shell::EventSink no_windows;
  double join_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<MeetingDetail> joined = run_meeting_join(*library.runtime, no_windows, library.ids, "Joined review");
    const double elapsed = seconds_since(start);
    state.PauseTiming();
    if (!joined) return state.SkipWithError(joined.error().message.c_str());
    if (joined->duration_seconds != 3'600) return state.SkipWithError("The joined meeting came out short.");
    library.remove_meeting(joined->id);
    const double raw = raw_join(library);
    library.remove_meeting("raw");
    if (raw < 0) return state.SkipWithError("The raw copy failed.");
    join_seconds += elapsed;
    raw_seconds += raw;
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPartCount * 3 * 2 * kPartSamples));
  state.counters["join_s"] = join_seconds / iterations;
  state.counters["raw_copy_s"] = raw_seconds / iterations;
  // Near 1 when the join costs what the copy itself costs.
  state.counters["join_per_raw"] = join_seconds / raw_seconds;
}
BENCHMARK(BM_MeetingJoinAgainstRawCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
