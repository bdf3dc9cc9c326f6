// Our sherpa-onnx binding against direct sherpa-onnx C API calls, on the library this installation
// carries, in the same run and with the same configuration:
// - one decode of 20 s of audio with the generated random-weight Qwen3-ASR set (our fresh-stream
//   run with its result checks against create, accept, decode, result and destroy called
//   directly);
// - ten minutes of detector sectioning of spoken sentences with the real Silero v5 model through
//   our Qwen window session (no sectioner, so every segment is decoded) against the detector's
//   own calls in 512-sample frames, draining and decoding each segment the same way.
#include <sndfile.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "models/speech_model_tables.h"
#include "platform/native_library.h"
#include "platform/native_runtimes.h"
#include "recognition/engines/sherpa_onnx_api.h"
#include "recognition/engines/sherpa_runtime.h"
#include "recognition/engines/sherpa_session.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

// Elapsed wall time on a monotonic clock, so a change of the system time can't distort it, and
// work handed to other threads counts for as long as the caller waits on it.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A models folder with the generated set (cache of 512 rows, the turn ending at position 320) as
// "qwen3-asr-1.7b", and Silero v5 as its detector.
fs::path generated_root() {
  // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a writable
  // string of its own.
  std::string pattern = (fs::temp_directory_path() / "sherpa-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path models = optional_model_dir(root, "qwen3-asr-1.7b");
  // An empty path is the failure signal here: Setup tests root.empty() and stays not ready.
  if (bench::run_program(
          {"/usr/bin/python3", MURMLET_GENERATORS_DIR "/qwen3_asr_onnx.py", models.string(), "512", "320"}) != 0) {
    return {};
  }
  // Only the file names change, the weights stay as generated.
  fs::rename(models / "encoder.onnx", models / "encoder.int8.onnx");
  fs::rename(models / "decoder.onnx", models / "decoder.int8.onnx");
  // copy_file does not create parent folders, so the detector's folder has to exist first.
  fs::create_directories(speech_vad_dir(root));
  fs::copy_file(MURMLET_SILERO_VAD_MODEL, silero_model_path(root));
  return root;
}

// One spoken sentence (espeak-ng, converted by sox to 16 kHz) and 0.8 s of silence, repeated for
// `seconds`: speech the detector finds, with a pause after every sentence.
std::vector<float> spoken_clips(const fs::path& folder, double seconds) {
  const fs::path raw = folder / "raw.wav";
  const fs::path clip = folder / "clip.wav";
  if (bench::run_program({"/usr/bin/espeak-ng", "-w", raw.string(), "The quick brown fox jumps over the lazy dog."}) !=
          0 ||
      bench::run_program({"/usr/bin/sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", clip.string(), "pad", "0",
                          "0.8"}) != 0) {
    return {};
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(clip.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  // One float per frame is enough only because sox was told to write a single channel;
  // sf_readf_float fills frames times channels values.
  std::vector<float> one(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, one.data(), info.frames);
  sf_close(file);
  std::vector<float> samples;
  // Whole clips are appended until the total is reached and the surplus is cut off: 600 s gives
  // 9,600,000 samples, usually ending inside a clip. The min below keeps resize from padding with
  // zeros, so a clip without frames yields an empty vector, which the caller checks for.
  const auto total = static_cast<std::size_t>(seconds * 16000);
  while (!one.empty() && samples.size() < total) samples.insert(samples.end(), one.begin(), one.end());
  samples.resize(std::min(samples.size(), total));
  return samples;
}

// Voiced bursts of a few harmonics, 2.5 s on and 0.8 s off, deterministic.
std::vector<float> synthetic_speech(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The vector starts zeroed, so skipping a sample leaves silence. In 20 s there are six full
    // cycles of 3.3 s, up to 19.8 s, and a last burst of 0.2 s.
    if (std::fmod(t, 3.3) > 2.5) continue;
    // The pitch value swings between 110 and 170 Hz, 0.7 times a second.
    const double f0 = 140.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
    double x = 0;
    for (int h = 1; h <= 6; ++h) x += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
    // Six harmonics weighted 1/h sum to at most 2.45 and the 4 Hz envelope runs from 0.2 to 1, so
    // samples stay within about 0.37 of zero and never clip.
    samples[i] = static_cast<float>(0.15 * x * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4.0 * t)));
  }
  return samples;
}

// The baseline side: its own library handle, recognizer and detector, separate from the runtime
// under test. The function table points into the library, so the library must outlive each call
// through it. `strings` holds the text that the C configs point to.
struct Direct {
  sherpa_onnx::Functions f;
  platform::NativeLibrary library;
  CStringKeepAlive strings;
  const sherpa_onnx::OfflineRecognizer* recognizer = nullptr;
  const sherpa_onnx::VoiceActivityDetector* detector = nullptr;

  // Stops at the first step that fails. Whatever was created by then stays in the members, and the
  // destructor frees it.
  bool open(const fs::path& root) {
    auto opened = platform::open_native_library(platform::installed_native_runtimes()->sherpa_onnx_library.native());
    if (!opened) return false;
    library = std::move(*opened);
    auto bound = sherpa_onnx::bind_functions(library, platform::kSherpaOnnxCpuSymbols);
    if (!bound) return false;
    f = *bound;
    sherpa_onnx::OfflineRecognizerConfig config;
    if (!sherpa_onnx::fill_optional_recognizer_config(strings, root, "qwen3-asr-1.7b", config)) return false;
    recognizer = f.create_recognizer(&config);
    sherpa_onnx::VadModelConfig vad_config;
    if (!sherpa_onnx::fill_optional_detector_config(strings, root, "qwen3-asr-1.7b", vad_config)) return false;
    // The second argument is the length of the detector's audio buffer in seconds.
    detector = f.create_vad(&vad_config, 30.0f);
    return recognizer != nullptr && detector != nullptr;
  }

  // Each call uses a new stream, so no audio carries over between decodes. The count is read
  // before destroy_result, which frees the memory it lives in.
  std::int32_t decode(const std::vector<float>& samples) const {
    const auto* stream = f.create_stream(recognizer);
    f.accept_waveform(stream, 16000, samples.data(), static_cast<std::int32_t>(samples.size()));
    f.decode(recognizer, stream);
    const auto* result = f.get_result(stream);
    const std::int32_t count = result->count;
    f.destroy_result(result);
    f.destroy_stream(stream);
    return count;
  }

  // Empties the detector's queue, decoding as it goes. vad_front leaves the segment queued, so
  // without vad_pop the loop would never end. The samples are copied out because the segment is
  // destroyed before they are decoded.
  std::size_t drain() const {
    std::size_t segments = 0;
    while (!f.vad_empty(detector)) {
      const auto* segment = f.vad_front(detector);
      std::vector<float> samples(segment->samples, segment->samples + segment->n);
      f.destroy_segment(segment);
      f.vad_pop(detector);
      decode(samples);
      ++segments;
    }
    return segments;
  }

  // The detector is reused from round to round, so it is reset first. A tail shorter than 512
  // samples is not fed; the ten-minute input has none, as 9,600,000 samples are exactly 18,750
  // frames. The flush closes speech still open at the end, and the last drain collects it.
  std::size_t section(const std::vector<float>& audio) const {
    f.vad_reset(detector);
    std::size_t segments = 0;
    for (std::size_t at = 0; at + 512 <= audio.size(); at += 512) {
      f.vad_accept(detector, audio.data() + at, 512);
      segments += drain();
    }
    f.vad_flush(detector);
    return segments + drain();
  }

  // The body runs before the members are destroyed, so the library is still loaded for these
  // calls. The null checks cover an open that stopped early, when the function table may not be
  // bound yet.
  ~Direct() {
    if (detector != nullptr) f.destroy_vad(detector);
    if (recognizer != nullptr) f.destroy_recognizer(recognizer);
  }
};

// What both benchmarks share: the generated folder, the bound runtime and the direct baseline,
// both reading the same model files. `root` is declared first because its initializer builds the
// folder that the constructor's body uses.
struct Setup {
  fs::path root = generated_root();
  std::optional<OptionalSherpaRuntime> runtime;
  Direct direct;
  bool ready = false;

  // Each early return leaves `ready` false, which makes the benchmarks skip with an error. The
  // library handle opened here moves into the runtime; Direct opens another for itself.
  Setup() {
    if (root.empty()) return;
    auto library = platform::open_native_library(platform::installed_native_runtimes()->sherpa_onnx_library.native());
    if (!library) return;
    auto bound = bind_optional_sherpa_runtime(std::move(*library), root, "qwen3-asr-1.7b");
    if (!bound) return;
    runtime = std::move(*bound);
    ready = direct.open(root);
  }
  ~Setup() {
    if (runtime) release_optional_sherpa_runtime(*runtime);
    if (!root.empty()) fs::remove_all(root);
  }
};

// Built on the first call and kept until the program exits, so the models are generated and loaded
// once, outside the timed loops.
Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_DecodeAgainstDirectCalls(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) {
    state.SkipWithError("the generated model set or the carried library is not usable");
    return;
  }
  const std::vector<float> audio = synthetic_speech(20.0);
  // Warm both paths once.
  (void)run_optional_sherpa_recognizer(*s.runtime, audio);
  (void)s.direct.decode(audio);
  double binding_seconds = 0;
  double direct_seconds = 0;
  std::int32_t tokens = 0;
  for (auto _ : state) {
    // Interleaved, so that both see the same machine load.
    auto start = std::chrono::steady_clock::now();
    auto completion = run_optional_sherpa_recognizer(*s.runtime, audio);
    // The time is taken before the result is checked, so the check stays out of the measurement.
    binding_seconds += seconds_since(start);
    if (!completion) {
      state.SkipWithError(completion.error().message.c_str());
      return;
    }
    tokens = completion->native_token_count;
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.direct.decode(audio));
    direct_seconds += seconds_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tokens"] = tokens;
  state.counters["binding_ms"] = binding_seconds / n * 1e3;
  state.counters["direct_ms"] = direct_seconds / n * 1e3;
  // Both sums cover the same iterations, so the ratio needs no division by n.
  state.counters["binding_per_direct"] = binding_seconds / direct_seconds;
}
// Times come from the two sums above; the benchmark's own time per iteration covers both decodes
// together.
BENCHMARK(BM_DecodeAgainstDirectCalls)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_TenMinutesOfSectioningAgainstDirectCalls(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) {
    state.SkipWithError("the generated model set or the carried library is not usable");
    return;
  }
  const std::vector<float> audio = spoken_clips(s.root, 600.0);
  if (audio.empty()) {
    state.SkipWithError("espeak-ng or sox did not make the speech");
    return;
  }
  double binding_seconds = 0;
  double direct_seconds = 0;
  std::size_t segments = 0;
  std::size_t direct_segments = 0;
  // Times a whole session, its creation included. Audio goes in by 4,096 samples, eight detector
  // frames; for 9,600,000 samples the last piece is 3,072. The closing push adds no audio and only
  // marks the end of the input.
  auto run_binding = [&] {
    const auto start = std::chrono::steady_clock::now();
    QwenWindowSession session = begin_qwen_window_session(*s.runtime, std::nullopt);
    session.sectioner.reset();
    for (std::size_t at = 0; at < audio.size(); at += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, audio.size() - at);
      session.source_pending.insert(session.source_pending.end(), audio.begin() + at, audio.begin() + at + n);
      if (!push_qwen_window_audio(session, false)) state.SkipWithError("push failed");
    }
    if (!push_qwen_window_audio(session, true)) state.SkipWithError("final push failed");
    binding_seconds += seconds_since(start);
    // The session is new each round, so this is one round's count, to set beside direct_segments:
    // a ratio means little if the two sides cut the audio differently.
    segments = session.state.segments.size();
  };
  auto run_direct = [&] {
    const auto start = std::chrono::steady_clock::now();
    direct_segments = s.direct.section(audio);
    direct_seconds += seconds_since(start);
  };
  bool binding_first = true;
  for (auto _ : state) {
    // The order alternates, so that a change in the machine's load falls on both alike.
    if (binding_first) {
      run_binding();
      run_direct();
    } else {
      run_direct();
      run_binding();
    }
    binding_first = !binding_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["direct_segments"] = static_cast<double>(direct_segments);
  state.counters["binding_s"] = binding_seconds / n;
  state.counters["direct_s"] = direct_seconds / n;
  state.counters["binding_per_direct"] = binding_seconds / direct_seconds;
}
// An even number of iterations gives each order the same share: binding first in rounds one and
// three, direct first in two and four.
BENCHMARK(BM_TenMinutesOfSectioningAgainstDirectCalls)->Unit(benchmark::kSecond)->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
