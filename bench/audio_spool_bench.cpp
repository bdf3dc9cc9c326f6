// One hour of 16 kHz mono audio through the dictation's audio backlog: a producer sends 10 ms
// chunks (160 samples, as the capture meters them) into the capture channel, the worker thread
// spools them, and the reader takes every record back while the producer still sends. The
// elapsed time is set against the raw write speed of the same temporary folder measured in the
// same run: the same byte count written with plain write(2) calls of 1 MiB into an unnamed file,
// once left to the page cache as the spool is, and once with fsync, which is the disk's own pace.
//
// The spool files go to TMPDIR (else /tmp), which needs about 240 MB free beyond the backlog's
// 512 MiB floor.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio/audio_backlog.h"
#include "platform/temp_file.h"

namespace {

using namespace murmlet;

constexpr std::uint32_t kRate = 16'000;
constexpr std::size_t kChunkSamples = 160;  // 10 ms
constexpr std::uint64_t kChunks = 3600ull * kRate / kChunkSamples;
constexpr std::uint64_t kRecordBytes = kBacklogRecordHeaderBytes + 4 * kChunkSamples;
constexpr std::uint64_t kSpooledBytes = kChunks * kRecordBytes;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A second of a tone, so that every chunk carries varied samples without computing them anew.
const std::vector<float>& tone_second() {
  static const std::vector<float> tone = [] {
    std::vector<float> samples(kRate);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.0785f * static_cast<float>(i));
    return samples;
  }();
  return tone;
}

// The hour through the backlog; the seconds it took, or a negative value when it failed.
double spool_and_read_hour() {
  auto [sender, receiver] = make_bounded_channel<CaptureEvent>(4096);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto abort_flag = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto worker = spawn_dictation_backlog_worker(std::move(receiver), stop_flag, abort_flag);
  if (!worker) return -1;
  std::thread producer([sender = std::move(sender)] {
    const std::vector<float>& tone = tone_second();
    for (std::uint64_t i = 0; i < kChunks; ++i) {
      std::size_t offset = (i * kChunkSamples) % tone.size();
      CaptureChunk chunk;
      chunk.samples.assign(tone.begin() + static_cast<std::ptrdiff_t>(offset),
                           tone.begin() + static_cast<std::ptrdiff_t>(offset + kChunkSamples));
      chunk.sample_rate = kRate;
      chunk.level = 0.2f;
      chunk.start = capture_time_from_ns(i * 10'000'000);
      if (!sender.send(std::move(chunk))) return;
    }
    (void)sender.send(CaptureEnd{});
  });
  std::uint64_t records = 0;
  bool complete = false;
  for (;;) {
    BacklogRead read = read_backlog_record(*worker->backlog);
    if (auto* record = std::get_if<BacklogRecord>(&read)) {
      benchmark::DoNotOptimize(record->samples.data());
      ++records;
    } else if (std::holds_alternative<BacklogAudioComplete>(read)) {
      complete = true;
      break;
    } else if (std::holds_alternative<BacklogStopped>(read)) {
      break;
    }
  }
  close_dictation_backlog(*worker);
  producer.join();
  double elapsed = seconds_since(start);
  return complete && records == kChunks ? elapsed : -1;
}

enum class Sync { None, AtEnd };

// kSpooledBytes written in 1 MiB calls to an unnamed file in the temporary folder.
double raw_write(Sync sync) {
  auto file = platform::open_unnamed_file(platform::temporary_folder(), 0600);
  if (!file) return -1;
  std::vector<char> block(1 << 20, 'r');
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t written = 0; written < kSpooledBytes;) {
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kSpooledBytes - written));
    auto put = platform::write_chunk(*file, block.data(), size);
    if (!put || *put == 0) return -1;
    written += *put;
  }
  if (sync == Sync::AtEnd && !platform::sync_file(*file)) return -1;
  return seconds_since(start);
}

void BM_BacklogHourAgainstRawWrite(benchmark::State& state) {
  double spool_seconds = 0;
  double raw_seconds = 0;
  double synced_seconds = 0;
  for (auto _ : state) {
    double spool = spool_and_read_hour();
    state.PauseTiming();
    double raw = raw_write(Sync::None);
    double synced = raw_write(Sync::AtEnd);
    if (spool < 0) return state.SkipWithError("The backlog did not give the hour back.");
    if (raw < 0 || synced < 0) return state.SkipWithError("The raw write failed.");
    spool_seconds += spool;
    raw_seconds += raw;
    synced_seconds += synced;
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(kSpooledBytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSpooledBytes));
  state.counters["spool_read_s"] = spool_seconds / iterations;
  state.counters["spool_MBps"] = megabytes * iterations / spool_seconds;
  state.counters["raw_write_MBps"] = megabytes * iterations / raw_seconds;
  state.counters["raw_fsync_MBps"] = megabytes * iterations / synced_seconds;
  // Spooling and reading back, as a share of the raw write speeds.
  state.counters["spool_per_raw"] = raw_seconds / spool_seconds;
  state.counters["spool_per_fsync"] = synced_seconds / spool_seconds;
  state.counters["hours_per_s"] = iterations / spool_seconds;
}
BENCHMARK(BM_BacklogHourAgainstRawWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
