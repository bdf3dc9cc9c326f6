// One 20-second section through the Local Metal engine's whisper.cpp binding (the section buffer
// padded with 0.2 s of zeros, whisper_full_with_state with the engine's parameters, the segments
// read, checked and stored) against a direct whisper_full_with_state call with the same
// parameters and the same segment reading, on the same random-weight tiny model (generated in a
// temporary folder) and the same audio, measured in the same run in alternating turns so that a
// busy machine slows both alike.
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_programs.h"
#include "recognition/engines/mac_speech_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 20 s of a vowel-like sound: a 140 Hz fundamental with its harmonics, slowly modulated.
std::vector<float> section_audio() {
  // The length has to match one section exactly, because the benchmark below stops with an error
  // unless section_end equals the size of this buffer.
  std::vector<float> samples(kLocalSectionMaxSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16'000.0;
    double x = 0;
    // Harmonic h has amplitude 1/h, so the sum stays below 1 + 1/2 + ... + 1/8, about 2.72. The
    // highest one is 8 x 140 = 1,120 Hz, far under the 8 kHz limit of 16 kHz audio.
    for (int h = 1; h <= 8; ++h) x += std::sin(2.0 * M_PI * 140.0 * h * t) / h;
    // The modulation factor swings between 0.2 and 1.0 three times a second. With the 0.05 scale
    // no sample exceeds about 0.05 x 2.72 = 0.14, so nothing clips.
    samples[i] = static_cast<float>(0.05 * x * (0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t)));
  }
  return samples;
}

// The direct path: whisper.cpp's own calls with the parameters the engine sets.
struct DirectWhisper {
  whisper_context* context = nullptr;
  whisper_state* state = nullptr;

  // A failed load or state creation leaves state null instead of reporting an error, so the caller
  // has to test state before it calls decode.
  explicit DirectWhisper(const fs::path& model) {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = true;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_mem_size = 128u * 1024u * 1024u;
    // The context is loaded without a built-in state because decode runs on the separate state
    // created next.
    context = whisper_init_from_file_with_params_no_state(model.c_str(), params);
    if (context != nullptr) state = whisper_init_state(context);
  }
  ~DirectWhisper() {
    if (state != nullptr) whisper_free_state(state);
    if (context != nullptr) whisper_free(context);
  }

  // Decodes the padded section and reads back every segment's text and both times. The result is
  // the text bytes plus one for each time that is not negative: a single 5-byte segment from 0 to
  // 200 gives 7. It is 0 when whisper.cpp reports a failure.
  std::size_t decode(const std::vector<float>& padded, const std::atomic<bool>& cancel) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = whisper_decode_threads(std::thread::hardware_concurrency());
    params.translate = false;
    // The same state serves every turn, so text from an earlier turn must not become the prompt of
    // the next one, or the turns would do different work.
    params.no_context = true;
    params.no_timestamps = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = nullptr;
    params.suppress_blank = true;
    params.no_speech_thold = 0.6f;
    // The lambda captures nothing because whisper.cpp takes a plain C function pointer; the flag
    // reaches it through the user data pointer. That pointer is not const, hence the cast, but the
    // flag is only read.
    params.abort_callback = [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); };
    params.abort_callback_user_data = const_cast<std::atomic<bool>*>(&cancel);
    if (whisper_full_with_state(context, state, params, padded.data(), static_cast<int>(padded.size())) != 0) return 0;
    std::size_t bytes = 0;
    for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
      const std::string text = whisper_full_get_segment_text_from_state(state, i);
      bytes += text.size() + static_cast<std::size_t>(whisper_full_get_segment_t0_from_state(state, i) >= 0) +
               static_cast<std::size_t>(whisper_full_get_segment_t1_from_state(state, i) >= 0);
    }
    return bytes;
  }
};

void BM_LocalSectionAgainstDirectWhisper(benchmark::State& state) {
  // mkdtemp writes the final name over the X characters, so it needs a mutable buffer.
  std::string pattern = (fs::temp_directory_path() / "local-section-bench-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  const fs::path model = folder / "tiny.bin";
  const int generated =
      bench::run_program({"/usr/bin/python3", MURMLET_GENERATORS_DIR "/whisper_model.py", model.string(), "tiny"});
  // Declared before the contexts and the session, so it is destroyed after them and removes the
  // folder on every return below, including a failed generation.
  struct RemoveFolder {
    fs::path folder;
    ~RemoveFolder() { fs::remove_all(folder); }
  } remove_folder{folder};
  if (generated != 0) return state.SkipWithError("The whisper model could not be generated.");

  auto context = load_whisper_context(model);
  if (!context) return state.SkipWithError(context.error().message.c_str());
  auto whisper_state = create_whisper_state(*context);
  if (!whisper_state) return state.SkipWithError(whisper_state.error().message.c_str());
  LocalMetalRecognizer recognizer{
      .engine = WhisperEngine{.context = *context, .decode_section = whisper_section_decoder(*whisper_state)}};
  std::atomic<bool> cancel{false};
  auto session = begin_local_metal_session(recognizer, &cancel);
  if (!session) return state.SkipWithError(session.error().message.c_str());
  DirectWhisper direct(model);
  if (direct.state == nullptr) return state.SkipWithError("The direct whisper.cpp state could not be made.");

  const std::vector<float> audio = section_audio();
  std::vector<float> padded = audio;
  // Padded once here, outside the clock.
  padded.resize(audio.size() + kLocalSectionPaddingSamples, 0.0f);
  // An even number, so each path goes first equally often: three times in an iteration.
  constexpr int kTurns = 6;
  double binding_seconds = 0;
  double direct_seconds = 0;
  // The best section of each path: on a machine shared with other work, the least disturbed.
  double binding_best = 1e9;
  double direct_best = 1e9;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto& sections = std::get<BaselineSections>(session->sections);
      for (float sample : audio) {
        if (push_baseline_sample(sections, sample)) break;
      }
      // Filling the section is not timed. This check ensures that both paths decode the same
      // number of audio samples.
      if (!sections.section_ready || sections.section_end != audio.size()) {
        return state.SkipWithError("The audio did not make one 20-second section.");
      }
      auto time_binding = [&]() -> Result<void> {
        const auto start = std::chrono::steady_clock::now();
        Result<void> decoded = decode_local_section(*session);
        const double seconds = seconds_since(start);
        binding_seconds += seconds;
        binding_best = std::min(binding_best, seconds);
        benchmark::DoNotOptimize(session->state.segments.size());
        // Cleared after the time is taken, so segments do not pile up from turn to turn and the
        // clearing is not charged to the binding.
        session->state.segments.clear();
        return decoded;
      };
      auto time_direct = [&] {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(direct.decode(padded, cancel));
        const double seconds = seconds_since(start);
        direct_seconds += seconds;
        direct_best = std::min(direct_best, seconds);
      };
      // Each path goes first in every other turn, so that neither gains from running second.
      Result<void> decoded = ok();
      if (turn % 2 == 0) {
        decoded = time_binding();
        time_direct();
      } else {
        time_direct();
        decoded = time_binding();
      }
      if (!decoded) return state.SkipWithError(decoded.error().message.c_str());
    }
  }
  // With 3 iterations of 6 turns this is 18 sections for each path.
  const double sections = static_cast<double>(state.iterations()) * kTurns;
  state.counters["binding_ms_per_section"] = binding_seconds / sections * 1e3;
  state.counters["direct_ms_per_section"] = direct_seconds / sections * 1e3;
  state.counters["binding_per_direct"] = binding_seconds / direct_seconds;
  // The two best times may come from different turns.
  state.counters["best_binding_per_best_direct"] = binding_best / direct_best;
}
// Real time is used because decoding also runs on other threads and possibly the GPU, which this
// thread's CPU time would miss. The reported time of one iteration covers six decodes by each
// path, so the counters are the figures to compare.
BENCHMARK(BM_LocalSectionAgainstDirectWhisper)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
