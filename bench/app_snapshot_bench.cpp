// The app-state snapshot as the monitor publishes it (five times a second while recording):
// building the snapshot and writing its text form, with a 2 MiB dictation text and 4,000 models.
// Also the value form through a generic value, and the title watch parsing a text-only event.
// The text is German prose with quotes, umlauts and a line break in every sentence (four bytes to
// escape or check per 66), or plain English prose (argument 1).
//
// Set side by side in the same run:
// - the control socket's value form against the text form (goal: value_per_text below 1.5);
// - one title-watch event against one snapshot build: an event whose title state did not change
//   (goal: unchanged_ms below 0.1) and one whose state did (goal: changed_per_build at most 1.0).
// These pairs are timed in the thread's CPU time, so that other work on a shared machine does not
// weigh on one side of a ratio more than on the other.
#include <time.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/app_snapshot.h"
#include "app/title_watch.h"
#include "meetings/meeting_ai.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

// The calling thread's CPU time.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static time_point now() {
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return time_point(std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec));
  }
};
using Clock = ThreadCpuClock;

struct BenchState {
  fs::path root;
  AppStateMutex app_state;
  UpdaterMutex updater;
  DataStore store;

  explicit BenchState(std::string_view sentence) {
    std::string pattern = (fs::temp_directory_path() / "murmlet-bench-XXXXXX").string();
    root = fs::canonical(mkdtemp(pattern.data()));
    store = make_data_store(root);
    auto state = lock(app_state).value();
    *state = initial_app_state(default_settings(), std::nullopt, PermissionState::Ready);
    while (state->output_text.size() < 2u * 1024 * 1024) state->output_text.append(sentence);
    state->original_text = state->output_text.substr(0, 4096);
    state->audio_level = 0.1F;
    for (int i = 0; i < 4000; ++i) {
      state->models.push_back(Model{"model-" + std::to_string(i), "Model " + std::to_string(i),
                                    i % 2 == 0 ? ModelKind::Asr : ModelKind::Cleanup, i % 3 == 0, "installed",
                                    "A local model", 1'000'000ULL + static_cast<unsigned>(i), false, true});
    }
  }
  ~BenchState() { fs::remove_all(root); }

  SnapshotSources sources() { return SnapshotSources{app_state, updater, store}; }
};

BenchState& bench_state(std::int64_t text_kind = 0) {
  static BenchState german("Die Besprechung \"Q3\" beginnt um 9 Uhr; bitte Unterlagen prüfen.\n");
  static BenchState english("The quarterly review starts at nine, so please read the budget notes first. ");
  return text_kind == 0 ? german : english;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string text_form(const SnapshotSources& sources) {
  return app_snapshot_to_json(build_app_snapshot(sources).value()).value();
}

// As the control socket writes it into its reply.
std::string value_form(const SnapshotSources& sources) {
  return app_snapshot_to_value_json(build_app_snapshot(sources).value()).value();
}

// One app-state event as the title watch hears it from publish_app_state.
void title_event(TitleWorkerRecord& record, const AppState& snapshot) {
  watch_app_snapshot_for_titles(record, snapshot);
}

void BM_SnapshotTextForm(benchmark::State& run) {
  SnapshotSources sources = bench_state(run.range(0)).sources();
  std::size_t bytes = 0;
  for (auto _ : run) {
    std::string text = text_form(sources);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  run.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotTextForm)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SnapshotBuildOnly(benchmark::State& run) {
  SnapshotSources sources = bench_state().sources();
  for (auto _ : run) {
    AppState snapshot = build_app_snapshot(sources).value();
    benchmark::DoNotOptimize(snapshot.output_text.data());
  }
}
BENCHMARK(BM_SnapshotBuildOnly)->Unit(benchmark::kMicrosecond);

// The value form through a generic JSON value, as dispatch_cli_request gives it to callers in the
// process (and as the socket's replies were written before they were written directly).
void BM_SnapshotValueFormThroughGenericValue(benchmark::State& run) {
  SnapshotSources sources = bench_state().sources();
  for (auto _ : run) {
    json::Value value = app_snapshot_to_value(build_app_snapshot(sources).value()).value();
    std::string text = json::write_compact(value).value();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnapshotValueFormThroughGenericValue)->Unit(benchmark::kMillisecond);

// Each iteration builds and writes the text form, then builds and writes the value form.
void BM_SnapshotValueFormAgainstTextForm(benchmark::State& run) {
  SnapshotSources sources = bench_state().sources();
  double text_ms = 0;
  double value_ms = 0;
  for (auto _ : run) {
    // One form's buffer is released before the other is written, as a reply's is once sent.
    {
      auto start = Clock::now();
      std::string text = text_form(sources);
      text_ms += ms_since(start);
      benchmark::DoNotOptimize(text.data());
    }
    {
      auto start = Clock::now();
      std::string value = value_form(sources);
      value_ms += ms_since(start);
      benchmark::DoNotOptimize(value.data());
    }
  }
  auto iterations = static_cast<double>(run.iterations());
  run.counters["text_ms"] = text_ms / iterations;
  run.counters["value_ms"] = value_ms / iterations;
  run.counters["value_per_text"] = value_ms / text_ms;
}
BENCHMARK(BM_SnapshotValueFormAgainstTextForm)->Unit(benchmark::kMillisecond);

// An app-state event that reaches the watch as text alone, parsed whole.
void BM_TitleWatchTextEvent(benchmark::State& run) {
  std::string text = app_snapshot_to_json(build_app_snapshot(bench_state().sources()).value()).value();
  TitleWorkerRecord record;
  for (auto _ : run) watch_app_state_for_titles(record, text);
}
BENCHMARK(BM_TitleWatchTextEvent)->Unit(benchmark::kMillisecond);

// Each iteration builds a snapshot, then hands the watch one event of an unchanged title state
// and two whose title state changed (a cleanup model becomes ready, then no longer).
void BM_TitleWatchAgainstSnapshotBuild(benchmark::State& run) {
  BenchState& bench = bench_state();
  SnapshotSources sources = bench.sources();
  AppState steady = build_app_snapshot(sources).value();
  AppState changed = steady;
  changed.models[1].ready = !changed.models[1].ready;  // model-1 is a cleanup model

  TitleWorkerRecord record;
  title_event(record, steady);
  double build_ms = 0;
  double unchanged_ms = 0;
  double changed_ms = 0;
  for (auto _ : run) {
    auto start = Clock::now();
    AppState snapshot = build_app_snapshot(sources).value();
    build_ms += ms_since(start);
    benchmark::DoNotOptimize(snapshot.output_text.data());

    start = Clock::now();
    title_event(record, steady);
    unchanged_ms += ms_since(start);

    start = Clock::now();
    title_event(record, changed);
    title_event(record, steady);
    changed_ms += ms_since(start) / 2;
  }
  auto iterations = static_cast<double>(run.iterations());
  run.counters["build_ms"] = build_ms / iterations;
  run.counters["unchanged_ms"] = unchanged_ms / iterations;
  run.counters["changed_ms"] = changed_ms / iterations;
  run.counters["changed_per_build"] = changed_ms / build_ms;
}
BENCHMARK(BM_TitleWatchAgainstSnapshotBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
