// The start of a dictation, from the call of begin_dictation until its session is announced (the
// moment "capture-start" is recorded and the Start event sent), set against opening the same
// fake microphone alone, measured in the same run: both start the microphone's owner thread and
// its stream; the difference is what the start adds: its checks, the vocabulary read, the control
// record, the trace, the state reset, the backlog worker with its spool file and the level
// reporter.
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <thread>
#include <variant>

#include "app/app_state.h"
#include "app/runtime.h"
#include "audio/microphone_capture.h"
#include "dictation/dictation.h"
#include "features/dictation/dictation_start.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"
#include "support/test_dictation_engine.h"

namespace {

using namespace murmlet;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct Scene {
  testing::TempDir data;
  testing::RunningShell shell;
  testing::TestDictationEngine test;
  std::shared_ptr<Runtime> runtime;

  Scene() {
    Settings settings = default_settings();
    settings.terms_accepted_version = 1;
    settings.terms_accepted_at = "2026-01-05T09:03:07Z";
    settings.setup_profile = SetupProfile::Balanced;
    settings.cleanup_mode = CleanupMode::Original;
    settings.audio_cues = false;
    settings.cursor_indicator = false;
    runtime = std::make_shared<Runtime>(make_data_store(data.path()),
                                        initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
    runtime->dictation.engine = test.engine;
    // Level reports on the steady clock, so that each start's reporter ends with its capture.
    test.engine->clock = system_clock();
  }
  ~Scene() { runtime->dictation.engine.reset(); }

  std::string failure;

  // Seconds from the call to the Start event, or a negative value when the start failed.
  double start_once() {
    const Clock::time_point called = Clock::now();
    Result<AppState> begun = begin_dictation(runtime, shell.app(), false, 0, 0, DictationPurpose::Dictation);
    if (!begun) {
      failure = begun.error().message;
      return -1;
    }
    // The event is sent right after the trace; the receiver is woken at once.
    // The last report of the previous start's level thread may come first.
    std::optional<DictationEvent> started = test.next_event();
    while (started && std::holds_alternative<DictationLevel>(*started)) started = test.next_event();
    const Clock::time_point announced = Clock::now();
    if (!started || !std::holds_alternative<DictationStarted>(*started)) {
      failure = started ? "event " + std::to_string(started->index())
                        : "no event; state " + std::string(dictation_state_name(begun->state));
      return -1;
    }
    // Back to rest for the next start: the start command is released and the records cleared.
    (void)test.next_command();
    if (auto slot = lock(*test.engine->session)) (*slot)->reset();
    if (auto control = lock(runtime->dictation.slot)) **control = DictationSlot{};
    (void)test.queued_events();
    return seconds_between(called, announced);
  }

  double open_capture_once() {
    const Clock::time_point called = Clock::now();
    auto capture = open_microphone_capture(std::nullopt, now(system_clock()), test.engine->audio);
    const Clock::time_point opened = Clock::now();
    if (!capture) return -1;
    return seconds_between(called, opened);
  }
};

void BM_DictationStartAgainstOpeningTheMicrophone(benchmark::State& state) {
  Scene scene;
  double start_seconds = 0;
  double open_seconds = 0;
  for (auto _ : state) {
    const double start = scene.start_once();
    state.PauseTiming();
    const double open = scene.open_capture_once();
    if (start < 0) return state.SkipWithError(("The dictation did not start: " + scene.failure).c_str());
    if (open < 0) return state.SkipWithError("The microphone did not open.");
    start_seconds += start;
    open_seconds += open;
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["start_ms"] = 1000 * start_seconds / iterations;
  state.counters["open_ms"] = 1000 * open_seconds / iterations;
  // The start's time as a multiple of opening the microphone alone.
  state.counters["start_per_open"] = start_seconds / open_seconds;
}
BENCHMARK(BM_DictationStartAgainstOpeningTheMicrophone)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
