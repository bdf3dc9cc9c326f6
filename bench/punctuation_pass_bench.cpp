// The punctuation pass through a resident stand-in worker against its rule path done directly
// (the cut into words and the rule repairs the pass falls back to), on 1 KiB, 100 KiB and 1 MiB
// texts: the ratio is what the round trip to the worker costs. Then the cold start of a worker (spawn, token,
// Load) against a bare spawn, exit and reap of the same program.
#include <stdlib.h>

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <thread>

#include "child_timing.h"
#include "models/model_verification.h"
#include "platform/child_process.h"
#include "punctuation/punctuation_host.h"
#include "punctuation/punctuation_labels.h"
#include "punctuation/punctuation_pass.h"
#include "support/temp_dir.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A models folder with the runtime library and a package folder with every stamped file.
struct BenchFolders {
  // Declared first, so the two paths below can be built from it, and destroyed last, after them.
  testing::TempDir temp;
  std::filesystem::path models = temp / "models";
  std::filesystem::path package = temp / "package";
  BenchFolders() {
    for (const char* name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
      testing::write_file(package / name, "x");
    }
    std::filesystem::create_directories(models);
    // Both settings belong to the process, not to this object, so they outlast it. They have to be
    // in place before the first worker is spawned, because a child takes its environment at its
    // start.
    set_punctuation_host_options({.worker_executable = FAKE_PUNCTUATION_WORKER_BINARY});
    setenv("FAKE_PUNCT_BEHAVIOUR", "good", 1);
  }
};

// Returns exactly `bytes` bytes: whole sentences, then a run of 'a' as padding. The sentence has
// 67 bytes, so 1,024 gives 15 sentences (1,005 bytes) and 19 letters; anything under 67 gives
// padding alone.
std::string words_text(std::size_t bytes) {
  static const std::string kSentence = "so we met the team and then we talked about the plan for next week ";
  std::string text;
  while (text.size() + kSentence.size() <= bytes) text += kSentence;
  // The loop stops before the text would pass `bytes`, so this unsigned subtraction cannot wrap.
  text.append(bytes - text.size(), 'a');
  return text;
}

void BM_PassThroughWorkerAgainstRules(benchmark::State& state) {
  BenchFolders folders;
  const std::string text = words_text(static_cast<std::size_t>(state.range(0)));
  const std::atomic<bool> stop{false};
  double worker_seconds = 0;
  double rules_seconds = 0;
  // The temporary string supplies the terminating null that setenv needs and lives until the call
  // returns.
  setenv(std::string(kPunctuationOverrideVariable).c_str(), folders.package.c_str(), 1);
  // An untimed first pass keeps the start of the worker out of the figures. The tag tells which
  // path produced the answer, and any other tag ends the benchmark before a measurement is taken.
  if (run_punctuation_pass(folders.models, text, {}, stop, WrittenFormMode::off).tag != kPunctuationModelTag) {
    return state.SkipWithError("The stand-in worker did not answer.");
  }
  for (auto _ : state) {
    auto start = Clock::now();
    auto model = run_punctuation_pass(folders.models, text, {}, stop, WrittenFormMode::off);
    worker_seconds += seconds_since(start);
    // Checked again on each run, outside the timed span: after a fallback the benchmark would be
    // comparing the rules with themselves.
    if (model.tag != kPunctuationModelTag) return state.SkipWithError("The worker fell back.");

    start = Clock::now();
    // Same text and same empty term list as the pass above, so the two sides differ only in the
    // path taken. The nullopt below stands where the model's labels would go.
    auto tokens = tokenize_for_punctuation(text, {}, stop);
    if (!tokens) return state.SkipWithError("The text could not be cut into words.");
    auto rules = apply_punctuation_labels(*tokens, std::nullopt, stop, Capitalise::on);
    rules_seconds += seconds_since(start);
    benchmark::DoNotOptimize(rules);
  }
  // Released while `folders` still exists, since the temporary folder goes only when this function
  // returns.
  release_punctuation_worker_now();
  unsetenv(std::string(kPunctuationOverrideVariable).c_str());
  const double runs = static_cast<double>(state.iterations());
  state.counters["worker_ms"] = 1e3 * worker_seconds / runs;
  state.counters["rules_ms"] = 1e3 * rules_seconds / runs;
  // Both totals cover the same number of runs, so their quotient needs no division by `runs`.
  state.counters["worker_per_rules"] = worker_seconds / rules_seconds;
}
// Real time is what counts here, because the work of the worker happens in another process and
// would not show in this one's CPU time.
BENCHMARK(BM_PassThroughWorkerAgainstRules)
    ->Arg(1024)
    ->Arg(100 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_ColdStartAgainstSpawnAndReap(benchmark::State& state) {
  BenchFolders folders;
  setenv(std::string(kPunctuationOverrideVariable).c_str(), folders.package.c_str(), 1);
  // The override is needed only while the selection is made, so it is unset straight after; the
  // loop works from the stored selection.
  const PunctuationSelection selection = select_current_punctuation_model(folders.models);
  unsetenv(std::string(kPunctuationOverrideVariable).c_str());
  double start_seconds = 0;
  double spawn_seconds = 0;
  for (auto _ : state) {
    // A new empty slot on each iteration, so no start can find a worker left from the one before.
    std::optional<PunctuationWorker> slot;
    auto start = Clock::now();
    auto started = spawn_punctuation_worker(slot, selection, [] { return false; });
    start_seconds += seconds_since(start);
    if (!started || !slot) return state.SkipWithError("The stand-in worker did not start.");
    // The clock was read before this, so the shutdown is not counted as part of the cold start. It
    // also ends this worker before the bare spawn is timed.
    shutdown_punctuation_worker(std::move(*slot));

    platform::ChildLaunch exiting;
    exiting.program = FAKE_PUNCTUATION_WORKER_BINARY;  // exits at once without its arguments
    const auto spawned = bench::seconds_to_spawn_and_reap(exiting);
    if (!spawned) return state.SkipWithError("The stand-in could not be spawned.");
    spawn_seconds += *spawned;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cold_start_ms"] = 1e3 * start_seconds / runs;
  state.counters["spawn_exit_reap_ms"] = 1e3 * spawn_seconds / runs;
  state.counters["start_per_floor"] = start_seconds / spawn_seconds;
}
BENCHMARK(BM_ColdStartAgainstSpawnAndReap)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace murmlet

BENCHMARK_MAIN();
