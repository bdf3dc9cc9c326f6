// The speech gate over one second of 16 kHz audio (31 analysed frames of 512 samples and a short
// last one) against the two bare 512-point FFTW transforms per analysed frame alone, measured in
// the same run. The ratio is the cost of the gate's statistics, windowing and spectral measures
// on top of the transforms.
#include <fftw3.h>

#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "recognition/engines/mac_speech.h"

namespace {

using namespace murmlet;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A vowel-like tone under noise, loud enough that every full frame is analysed.
std::vector<float> one_second() {
  std::mt19937 generator(5);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> samples(16'000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16'000.0;
    samples[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 180 * t) +
                                    0.1 * std::sin(2 * std::numbers::pi * 720 * t)) +
                 noise(generator);
  }
  return samples;
}

void BM_SpeechGateAgainstBareTransforms(benchmark::State& state) {
  const std::vector<float> samples = one_second();
  std::array<double, 512> in{};
  std::array<fftw_complex, 257> out{};
  const fftw_plan plan = fftw_plan_dft_r2c_1d(512, in.data(), out.data(), FFTW_ESTIMATE | FFTW_UNALIGNED);
  const std::size_t analysed_frames = samples.size() / 512;  // the last 128 samples are too few
  constexpr int kRepeats = 200;
  double gate_seconds = 0;
  double transform_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRepeats; ++r) {
      Result<SpeechGateStats> stats = evaluate_speech_gate(samples, nullptr);
      if (!stats || stats->energetic_frames != analysed_frames)
        return state.SkipWithError("The gate did not analyse every frame.");
      benchmark::DoNotOptimize(stats->positive_samples);
    }
    gate_seconds += seconds_since(start);

    start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRepeats; ++r) {
      for (std::size_t frame = 0; frame < analysed_frames; ++frame) {
        for (int pass = 0; pass < 2; ++pass) {
          std::array<double, 512> buffer;
          for (std::size_t i = 0; i < 512; ++i) buffer[i] = samples[frame * 512 + i];
          std::array<fftw_complex, 257> spectrum;
          fftw_execute_dft_r2c(plan, buffer.data(), spectrum.data());
          benchmark::DoNotOptimize(spectrum[100][0]);
        }
      }
    }
    transform_seconds += seconds_since(start);
  }
  fftw_destroy_plan(plan);
  const double seconds = static_cast<double>(state.iterations()) * kRepeats;
  state.counters["gate_us_per_second_of_audio"] = gate_seconds / seconds * 1e6;
  state.counters["transforms_us_per_second_of_audio"] = transform_seconds / seconds * 1e6;
  state.counters["gate_per_transforms"] = gate_seconds / transform_seconds;
}
BENCHMARK(BM_SpeechGateAgainstBareTransforms)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
