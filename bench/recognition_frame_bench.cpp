// One recognition Audio request of 16,384 samples (about a second of 16 kHz audio, the largest
// chunk a dictation sends) through the worker protocol: the client builds its frame, the worker
// decodes the JSON body back into a request. Each is set against the floor of the same work
// measured in the same run: the same samples formatted with std::to_chars alone (shortest form,
// comma-separated, into a buffer allocated once) and parsed back with std::from_chars alone into
// reserved room. The floor writes the scientific shortest form, from which the frame's writer
// also starts.
//
// Figures on a Release build; a Debug build measures the assertions of the standard library.
#include <benchmark/benchmark.h>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "recognition/worker_protocol.h"

namespace {

using namespace murmlet;

constexpr std::size_t kSamples = 16'384;
constexpr int kRepetitions = 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Speech-like samples: a few tones under noise, within [-1, 1], so every sample needs its full
// shortest form as real audio does.
std::vector<float> audio_samples() {
  std::mt19937 generator(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> samples(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) {
    float t = static_cast<float>(i) / 16'000.0f;
    samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) + 0.1f * std::sin(2.0f * 3.14159265f * 1'330.0f * t) +
                 noise(generator);
  }
  return samples;
}

// Into `text`, allocated and touched once beforehand, so that the floor is the conversion alone.
std::size_t format_floor(const std::vector<float>& samples, std::string& text) {
  char* at = text.data();
  char* end = text.data() + text.size();
  for (float sample : samples) {
    at = std::to_chars(at, end, sample, std::chars_format::scientific).ptr;
    *at++ = ',';
  }
  return static_cast<std::size_t>(at - text.data());
}

// Into `samples`, whose room is reserved beforehand.
void parse_floor(std::string_view text, std::vector<float>& samples) {
  samples.clear();
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    float sample = 0;
    at = std::from_chars(at, end, sample).ptr + 1;
    samples.push_back(sample);
  }
}

void BM_AudioFrameAgainstCharconv(benchmark::State& state) {
  const std::vector<float> samples = audio_samples();
  const RecognitionOperation operation = AudioOperation{.samples = samples, .rate = 16'000};
  double encode_seconds = 0;
  double decode_seconds = 0;
  double format_seconds = 0;
  double parse_seconds = 0;
  std::size_t frame_bytes = 0;
  std::string text(kSamples * 16, '\0');
  std::vector<float> parsed;
  parsed.reserve(kSamples);
  for (auto _ : state) {
    for (int i = 0; i < kRepetitions; ++i) {
      std::uint64_t counter = 0;
      auto start = std::chrono::steady_clock::now();
      auto prepared = prepare_worker_request(counter, 1, operation);
      encode_seconds += seconds_since(start);
      if (!prepared) return state.SkipWithError("The Audio request could not be built.");
      frame_bytes = prepared->frame.size();

      std::string_view body = std::string_view(prepared->frame).substr(kRecognitionFrameLengthBytes);
      start = std::chrono::steady_clock::now();
      auto request = decode_worker_request(body);
      decode_seconds += seconds_since(start);
      if (!request || std::get<AudioOperation>(request->op).samples != samples) {
        return state.SkipWithError("The Audio request did not read back.");
      }

      start = std::chrono::steady_clock::now();
      std::size_t text_bytes = format_floor(samples, text);
      format_seconds += seconds_since(start);
      benchmark::DoNotOptimize(text.data());

      start = std::chrono::steady_clock::now();
      parse_floor(std::string_view(text).substr(0, text_bytes), parsed);
      parse_seconds += seconds_since(start);
      if (parsed != samples) return state.SkipWithError("The floor did not read back.");
    }
  }
  const double runs = static_cast<double>(state.iterations()) * kRepetitions;
  state.counters["frame_KB"] = static_cast<double>(frame_bytes) / 1e3;
  state.counters["encode_ms"] = 1e3 * encode_seconds / runs;
  state.counters["decode_ms"] = 1e3 * decode_seconds / runs;
  state.counters["to_chars_ms"] = 1e3 * format_seconds / runs;
  state.counters["from_chars_ms"] = 1e3 * parse_seconds / runs;
  // How many times the floor each side takes.
  state.counters["encode_per_floor"] = encode_seconds / format_seconds;
  state.counters["decode_per_floor"] = decode_seconds / parse_seconds;
}
BENCHMARK(BM_AudioFrameAgainstCharconv)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
