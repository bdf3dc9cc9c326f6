// The app-state snapshot as the monitor publishes it (five times a second while recording):
// building the snapshot and writing its text form, with a 2 MiB dictation text and 4,000 models.
// The text is German prose with quotes, umlauts and a line break in every sentence (four bytes to
// escape or check per 66), or plain English prose (argument 1). Also the control socket's value
// form and the title watch reading one event, for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "app/app_snapshot.h"
#include "meetings/meeting_ai.h"
#include "store/store.h"
#include "app/title_watch.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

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

void BM_SnapshotTextForm(benchmark::State& run) {
  SnapshotSources sources = bench_state(run.range(0)).sources();
  std::size_t bytes = 0;
  for (auto _ : run) {
    std::string text = app_snapshot_to_json(build_app_snapshot(sources).value()).value();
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

void BM_SnapshotValueForm(benchmark::State& run) {
  SnapshotSources sources = bench_state().sources();
  for (auto _ : run) {
    json::Value value = app_snapshot_to_value(build_app_snapshot(sources).value()).value();
    std::string text = json::write_compact(value).value();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnapshotValueForm)->Unit(benchmark::kMillisecond);

void BM_TitleWatchEvent(benchmark::State& run) {
  std::string text = app_snapshot_to_json(build_app_snapshot(bench_state().sources()).value()).value();
  TitleWorkerRecord record;
  for (auto _ : run) watch_app_state_for_titles(record, text);
}
BENCHMARK(BM_TitleWatchEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
