// An hour of a recording of both sources through the recorder thread itself: run_recorder on a
// manual clock that the benchmark moves on by 5 ms each time the loop sleeps, with a 48 kHz
// microphone and 44.1 kHz system audio delivering 10 ms chunks, so the loop runs as fast as the
// virtual clock lets it. Set against the track writers alone writing the same number of samples
// to three tracks in the same block size, measured in the same run: the ratio says what the
// loop, the supervision, the resampling and the mixing add to the writes, and the real-time
// factor is seconds of recording per second of work.
//
// The files go to a fresh folder in TMPDIR (else /tmp), about 350 MB at a time, removed after
// each run.
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_file.h"
#include "recording/recorder.h"
#include "recording/timeline.h"
#include "recording/track_writer.h"

namespace {

using namespace murmlet;
using namespace std::chrono_literals;

constexpr double kHourSeconds = 3'600.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    auto made = platform::create_unique_folder(platform::temporary_folder(), "murmlet-recorder-bench-");
    if (made) path = *made;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// A device delivering the same 10 ms of tone, stamped back to back, once the clock has passed it.
CaptureHandle steady_source(std::uint32_t rate, double from) {
  struct State {
    std::vector<float> chunk;
    std::uint32_t rate;
    double next;
  };
  auto state = std::make_shared<State>(State{std::vector<float>(rate / 100), rate, from});
  for (std::size_t i = 0; i < state->chunk.size(); ++i) {
    state->chunk[i] = 0.3F * std::sin(2.0F * 3.14159265F * 440.0F * static_cast<float>(i) / static_cast<float>(rate));
  }
  return CaptureHandle{[state](double now) -> std::optional<SourceEvent> {
                         if (now < state->next + 0.01) return std::nullopt;
                         const std::uint64_t ns = static_cast<std::uint64_t>(std::llround(state->next * 1e9));
                         SourceAudio audio{state->chunk, capture_time_from_ns(ns), 0, state->rate, false};
                         state->next += 0.01;
                         return audio;
                       },
                       [] {}};
}

struct RecorderRun {
  double seconds = -1;
  std::uint64_t samples = 0;
};

RecorderRun record_hour(const std::filesystem::path& folder) {
  RecorderInputs inputs;
  auto mixed = create_track_file(folder / "r.wav");
  auto microphone = create_track_file(folder / "r.mic.wav");
  auto system = create_track_file(folder / "r.system.wav");
  if (!mixed || !microphone || !system) return {};
  inputs.mixer.mixed = std::move(*mixed);
  inputs.mixer.microphone = std::move(*microphone);
  inputs.mixer.system = std::move(*system);
  inputs.mixer.mode = RecorderMode::Both;
  ManualClock clock = make_manual_clock();
  const Instant start = now(clock);
  inputs.clock = clock;
  inputs.opener = [clock](SourceOpenRequest request) {
    const double at = std::chrono::duration<double>(now(clock) - request.start).count();
    (void)request.answer.try_send(steady_source(request.kind == CaptureSourceKind::Microphone ? 48'000 : 44'100, at));
  };
  inputs.start_opener_thread = [](std::move_only_function<void()> body) -> Result<std::thread> {
    body();
    return std::thread();
  };
  inputs.permission_status = [] { return PermissionState::Ready; };
  inputs.trace = [](std::string_view, std::uint64_t) {};
  auto [done, results] = make_bounded_channel<RecorderResult>(1);
  inputs.result.emplace(std::move(done));
  auto stop = inputs.stop;
  std::atomic<bool> ended = false;

  const auto began = std::chrono::steady_clock::now();
  std::thread recorder([&ended, clock, moved = std::move(inputs)]() mutable {
    run_recorder(std::move(moved));
    {
      std::lock_guard hold(clock.state->mutex);
      ended = true;
    }
    clock.state->waiters_changed.notify_all();
  });
  // Each time the loop sleeps its 5 ms, the clock moves on by as much.
  auto& state = *clock.state;
  while (true) {
    {
      std::unique_lock lock(state.mutex);
      state.waiters_changed.wait(lock, [&] {
        if (ended) return true;
        for (const auto& waiter : state.waiters) {
          if (waiter.deadline == state.now + 5ms) return true;
        }
        return false;
      });
    }
    if (ended) break;
    if (now(clock) - start >= std::chrono::seconds(static_cast<int>(kHourSeconds))) stop->store(true);
    advance(clock, 5ms);
  }
  recorder.join();
  auto result = results.recv();
  if (!result || !*result) return {};
  return {seconds_since(began), static_cast<std::uint64_t>(std::llround((*result)->duration * kTrackSampleRate))};
}

// The same number of samples through three track writers alone, in mixer-sized blocks with a
// header rewrite a second.
double write_tracks_alone(const std::filesystem::path& folder, std::uint64_t samples) {
  std::vector<TrackWriter> tracks;
  for (const char* name : {"w.wav", "w.mic.wav", "w.system.wav"}) {
    auto track = create_track_file(folder / name);
    if (!track) return -1;
    tracks.push_back(std::move(*track));
  }
  std::vector<float> block(kMixBlockSamples);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.3F * std::sin(0.17F * static_cast<float>(i));
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t index = 0; index < samples; index += kMixBlockSamples) {
    for (TrackWriter& track : tracks) {
      if (!write_track_block(track, index, block)) return -1;
    }
    if ((index + kMixBlockSamples) % kTrackSampleRate == 0 && !flush_track_headers(tracks[0], tracks[1], tracks[2])) {
      return -1;
    }
  }
  for (TrackWriter& track : tracks) close_track_writer(track);
  return seconds_since(start);
}

void BM_RecorderHourAgainstTrackWriters(benchmark::State& state) {
  double recorder_seconds = 0;
  double writer_seconds = 0;
  for (auto _ : state) {
    ScratchFolder recorder_folder;
    ScratchFolder writer_folder;
    if (recorder_folder.path.empty() || writer_folder.path.empty()) return state.SkipWithError("No scratch folder.");
    RecorderRun run = record_hour(recorder_folder.path);
    if (run.seconds < 0) return state.SkipWithError("The recording failed.");
    if (run.samples < static_cast<std::uint64_t>(kHourSeconds) * kTrackSampleRate) {
      return state.SkipWithError("The recording is shorter than an hour.");
    }
    const double alone = write_tracks_alone(writer_folder.path, run.samples);
    if (alone < 0) return state.SkipWithError("The track writers failed.");
    recorder_seconds += run.seconds;
    writer_seconds += alone;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["recorder_s"] = recorder_seconds / iterations;
  state.counters["writers_alone_s"] = writer_seconds / iterations;
  // The recorder's time as a multiple of the writers' time for the same samples.
  state.counters["recorder_per_writers"] = recorder_seconds / writer_seconds;
  state.counters["real_time_factor"] = kHourSeconds * iterations / recorder_seconds;
}
BENCHMARK(BM_RecorderHourAgainstTrackWriters)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
