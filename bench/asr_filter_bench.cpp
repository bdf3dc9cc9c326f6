// The denoise gate over 60 s of 16 kHz audio (the filter chain up to 48 kHz, RNNoise on every
// 10-ms frame, the chain back down and the gate's bookkeeping) against the translated RNNoise
// frames alone on the same audio already at 48 kHz, measured in the same run. Both as real-time
// factors (seconds of work per second of audio); their difference is the cost of the filter chain
// and the bookkeeping, which should stay a small part of the whole.
//
// Figures on a Release build; a Debug build measures the assertions of the standard library (the
// translated module itself is always built optimised).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "recognition/engines/asr_filter.h"
#include "recognition/engines/rnnoise_binding.h"

namespace {

using namespace murmlet;

constexpr std::size_t kSeconds = 60;
constexpr std::size_t kSamples = 16'000 * kSeconds;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Speech-like samples: a few tones that come and go under noise.
std::vector<float> audio_samples() {
  std::mt19937 generator(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> samples(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) {
    float t = static_cast<float>(i) / 16'000.0f;
    float envelope = std::sin(3.14159265f * t) > 0 ? 1.0f : 0.1f;
    samples[i] = envelope * (0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) +
                             0.1f * std::sin(2.0f * 3.14159265f * 1'330.0f * t)) +
                 noise(generator);
  }
  return samples;
}

// The same audio at 48 kHz in the 16-bit range, by repeating each sample three times.
std::vector<RnnoiseFrame> frames_at_48k(const std::vector<float>& samples) {
  std::vector<RnnoiseFrame> frames(samples.size() * 3 / kRnnoiseFrameSamples);
  for (std::size_t i = 0; i < frames.size() * kRnnoiseFrameSamples; ++i)
    frames[i / kRnnoiseFrameSamples][i % kRnnoiseFrameSamples] = samples[i / 3] * 32'768.0f;
  return frames;
}

void BM_DenoiseGateAgainstRnnoiseFrames(benchmark::State& state) {
  const std::vector<float> samples = audio_samples();
  const std::vector<RnnoiseFrame> frames = frames_at_48k(samples);
  double gate_seconds = 0;
  double frames_seconds = 0;
  RnnoiseFrame out{};
  for (auto _ : state) {
    Result<DenoiseGate> gate = new_denoise_gate();
    if (!gate) return state.SkipWithError(gate.error().message.c_str());
    auto start = std::chrono::steady_clock::now();
    // In chunks of 100 ms, as a stream delivers them.
    for (std::size_t at = 0; at < samples.size(); at += 1'600) {
      Result<GatedAudio> part =
          denoise_gate_audio(*gate, std::span(samples).subspan(at, 1'600), GateChunk::more_follows);
      if (!part) return state.SkipWithError(part.error().message.c_str());
      benchmark::DoNotOptimize(part->gate_samples.data());
    }
    gate_seconds += seconds_since(start);

    Result<RnnoiseState> raw = create_rnnoise_state();
    if (!raw) return state.SkipWithError(raw.error().message.c_str());
    start = std::chrono::steady_clock::now();
    for (const RnnoiseFrame& frame : frames) {
      if (!process_rnnoise_frame(*raw, frame, out)) return state.SkipWithError("RNNoise failed on a frame.");
      benchmark::DoNotOptimize(out.data());
    }
    frames_seconds += seconds_since(start);
    destroy_rnnoise_state(*raw);
  }
  const double audio_seconds = static_cast<double>(state.iterations()) * kSeconds;
  state.counters["gate_rtf"] = gate_seconds / audio_seconds;
  state.counters["rnnoise_rtf"] = frames_seconds / audio_seconds;
  // How many times the frames alone the whole gate takes.
  state.counters["gate_per_rnnoise"] = gate_seconds / frames_seconds;
}
BENCHMARK(BM_DenoiseGateAgainstRnnoiseFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
