// The dictation's own cost after the engine: for a 10-second utterance already handed to the
// recognizer, the time from the user's stop to the Result event, against the bare Finish exchange
// of the same engine measured in the same run. Between the two lie the session loop's end of
// audio (its diagnostics lines, the backlog's close, the capture-completion line), the Finish
// exchange itself, the cleanup hand-off with the local rules, and the Result's way to the
// publisher's channel; the goal is at most 50 ms on top of the exchange.
//
// The engine is the real recognition worker (this build's Murmlet) running the tests' fake
// Moonshine library, whose answers cost next to nothing; the session reads its audio from a real
// backlog that the benchmark fills as the backlog worker would (tests/support). The worker takes
// the fake library's pin from the test-build override, so the build needs MURMLET_TEST_HOOKS (on
// by default outside Release: configure Release with -DMURMLET_TEST_HOOKS=ON).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "models/test_pins_override.h"
#include "recognition/recognition_stream.h"
#include "recognition/recognizer.h"
#include "resources/model_admission.h"
#include "store/recognition_diagnostics.h"
#include "support/dictation_session_harness.h"
#include "support/moonshine_worker_models.h"
#include "support/temp_dir.h"

namespace {

using namespace murmlet;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 16'000;
constexpr std::size_t kChunkSamples = kRate / 10;  // the capture's 100 ms chunks
constexpr int kUtteranceSeconds = 10;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

std::vector<float> speech_like_chunk(std::size_t index) {
  std::vector<float> samples(kChunkSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.2f * static_cast<float>(((index * kChunkSamples + i) * 7919) % 2000) / 2000.0f - 0.1f;
  }
  return samples;
}

void BM_StopToResultAgainstFinishExchange(benchmark::State& state) {
  if (!test_pins_override_enabled()) {
    return state.SkipWithError(
        "This build does not read MURMLET_TEST_MODEL_PINS; configure it with -DMURMLET_TEST_HOOKS=ON.");
  }
  testing::MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY,
                                        "line 0 1 0 4 1 this is the first part\nline 5 2 5 4 1 and the second part\n");
  testing::TempDir data;
  // The application writes the recognition log during every dictation; so does this run.
  install_recognition_diagnostics(data.path());
  admission_probes_slot().replace(AdmissionProbes{
      .read_memory = [] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 48ULL << 30}; },
      .query_gpu = [] { return std::optional<CudaDevice>{}; }});
  const std::string model(testing::kWorkerMoonshineModel);

  std::vector<std::vector<float>> utterance;
  for (std::size_t i = 0; i < kUtteranceSeconds * 10; ++i) utterance.push_back(speech_like_chunk(i));

  // The bare engine: the same worker program on its own recognizer.
  const std::atomic<bool> never{false};
  auto bare = load_recognizer(models.root, model, never);
  if (!bare) return state.SkipWithError(bare.error().message.c_str());

  testing::DictationSessionHarness harness(make_data_store(data.path()), models.root, data / "rewrite");
  if (!harness.send_and_settle(DictationPrewarm{model})) return state.SkipWithError("The session thread is gone.");

  double stop_to_result_ms = 0;
  double finish_ms = 0;
  std::uint64_t session = 0;
  for (auto _ : state) {
    testing::ScriptedDictation dictation(++session, system_clock());
    SessionOptions options;
    options.asr_model = model;
    options.cleanup_model = "local-rules";
    options.cleanup_mode = CleanupMode::Clean;
    options.data_root = data.path();
    if (!harness.start(dictation, options)) return state.SkipWithError("The start was not taken.");
    for (std::size_t i = 0; i < utterance.size(); ++i) {
      const auto at = static_cast<std::uint64_t>(i) * 100'000'000;
      (void)dictation.backlog.append(testing::SpooledChunk{
          .samples = utterance[i],
          .level = 0.05f,
          .start = CaptureTime{at / 1'000'000'000, static_cast<std::uint32_t>(at % 1'000'000'000)}});
    }
    if (!dictation.backlog.wait_until_read()) return state.SkipWithError("The session did not read its audio.");

    const auto stopped = Steady::now();
    harness.request_stop(dictation);
    dictation.backlog.end_capture();
    const std::vector<DictationEvent> events = harness.events_until_end();
    stop_to_result_ms += ms_since(stopped);
    if (events.empty() || !std::holds_alternative<DictationFinished>(events.back())) {
      return state.SkipWithError("The dictation did not end in a Result.");
    }

    auto stream = begin_recognition_stream(*bare, never);
    if (!stream) return state.SkipWithError(stream.error().message.c_str());
    for (const std::vector<float>& chunk : utterance) {
      if (!push_recognition_audio(*stream, chunk, kRate)) return state.SkipWithError("A bare push failed.");
    }
    const auto finishing = Steady::now();
    auto finished = finish_recognition_stream(std::move(*stream));
    finish_ms += ms_since(finishing);
    if (!finished) return state.SkipWithError(finished.error().message.c_str());
  }
  drop_recognizer(*bare);
  harness.shut_down();

  const double runs = static_cast<double>(state.iterations());
  state.counters["stop_to_result_ms"] = stop_to_result_ms / runs;
  state.counters["bare_finish_ms"] = finish_ms / runs;
  state.counters["own_cost_ms"] = (stop_to_result_ms - finish_ms) / runs;
  state.counters["stop_to_result_per_finish"] = stop_to_result_ms / finish_ms;
}
BENCHMARK(BM_StopToResultAgainstFinishExchange)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
