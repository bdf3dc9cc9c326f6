// One hour of a saved meeting track through the WAV transcription host's Granite path against the
// same file read and mixed by libsndfile alone, both measured in the same run:
// - transcribe_wav_file on a 16 kHz mono 16-bit track (115 MB): our reader, the mono mixing, the
//   resampling, the speech gate on every 512-sample block, the sectioner and one request per
//   section to the real worker (this build's Murmlet) on the tests' fake transcribe library, which
//   answers at once, so what is measured is the host's own cost;
// - against sf_readf_float over the same file in blocks, each frame clamped and mixed to mono.
//
// Figures on a Release build; a Debug build measures the assertions of the standard library.
// The worker takes the fake library's pin from the test-build override, so the build needs
// MURMLET_TEST_HOOKS (on by default outside Release: configure Release with -DMURMLET_TEST_HOOKS=ON).
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "models/model_folders.h"
#include "recognition/granite_worker.h"
#include "support/granite_package.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace {

using namespace murmlet;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 16'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The floor: every frame of the file read by libsndfile, clamped and mixed to mono. The sum of
// the mono values keeps the work from being optimised away.
std::optional<double> read_and_mix_with_libsndfile(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return std::nullopt;
  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> block(2'048 * channels);
  double sum = 0;
  for (;;) {
    const sf_count_t frames = sf_readf_float(file, block.data(), 2'048);
    if (frames <= 0) break;
    for (sf_count_t frame = 0; frame < frames; ++frame) {
      float mixed = 0;
      for (std::size_t channel = 0; channel < channels; ++channel) {
        const float sample = block[static_cast<std::size_t>(frame) * channels + channel];
        mixed += std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
      }
      sum += mixed / static_cast<float>(channels);
    }
  }
  sf_close(file);
  return sum;
}

long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_OneHourTrackThroughGraniteAgainstLibsndfile(benchmark::State& state) {
  testing::TempDir temp;
  const auto package =
      testing::install_granite_package_for_this_process(temp.path(), FAKE_TRANSCRIBE_LIBRARY, "text=ok\n");

  // Ten seconds of a tone and two of silence, over and over: one section per burst.
  const std::filesystem::path wav = temp / "hour.wav";
  testing::write_generated_wav_file(wav, kRate, 1, 3'600ull * kRate, [](std::uint64_t frame, std::uint16_t) {
    if (frame % (12 * kRate) >= 10 * kRate) return 0.0;
    return 0.4 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(frame) / kRate);
  });

  const std::atomic<bool> cancel{false};
  const WavTranscriptionHost host{
      .models_folder = package.models, .publish_app_state = {}, .granite_launch = {.executable = MURMLET_BINARY}};
  std::optional<GraniteWorker> granite;
  std::optional<Recognizer> recognizer;
  auto worker = launch_granite_worker(package.models, cancel, host.granite_launch);
  if (!worker) return state.SkipWithError(worker.error().message.c_str());
  granite.emplace(std::move(*worker));

  double host_seconds = 0;
  double library_seconds = 0;
  std::size_t segments = 0;
  const long peak_before = peak_resident_kib();
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = transcribe_wav_file(granite, recognizer, host, wav, kGraniteModelId, cancel);
    host_seconds += seconds_since(start);
    if (!result) return state.SkipWithError(result.error().message.c_str());
    segments = result->segments.size();

    start = Clock::now();
    auto sum = read_and_mix_with_libsndfile(wav);
    library_seconds += seconds_since(start);
    if (!sum) return state.SkipWithError("libsndfile could not open the track.");
    benchmark::DoNotOptimize(*sum);
  }
  const long peak_growth = peak_resident_kib() - peak_before;
  drop_granite_worker(std::move(*granite));

  const double runs = static_cast<double>(state.iterations());
  state.counters["host_s"] = host_seconds / runs;
  state.counters["libsndfile_s"] = library_seconds / runs;
  state.counters["host_per_libsndfile"] = host_seconds / library_seconds;
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth) / 1024;
}
BENCHMARK(BM_OneHourTrackThroughGraniteAgainstLibsndfile)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
