// Reads and writes of data files through the store helpers: a 1 MiB and a near-32 MiB
// document, and the latency of one atomic save. Peak resident memory is reported as a counter.
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

// Gives each benchmark its own temporary folder and a store rooted there. The destructor deletes
// the folder, also on an early return.
struct BenchFolder {
  fs::path root;
  DataStore store;
  BenchFolder() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string. canonical
    // then resolves any symbolic links in the temporary path.
    std::string pattern = (fs::temp_directory_path() / "murmlet-bench-XXXXXX").string();
    root = fs::canonical(mkdtemp(pattern.data()));
    store = make_data_store(root);
  }
  ~BenchFolder() { fs::remove_all(root); }
};

// A document of many small records, about `target_bytes` long when written pretty.
json::Value document_of_size(std::size_t target_bytes) {
  json::Value items = json::Value::array();
  std::size_t estimate = 0;
  // Each record counts as 300 bytes: 180 of text, the rest for id, keys and indentation. 1 MiB
  // thus gives 3,496 records, and the real file size only comes near the target.
  for (int i = 0; estimate < target_bytes; ++i) {
    items.push_back({{"id", new_random_id()}, {"text", std::string(180, 'a' + i % 26)}, {"n", i}, {"ok", i % 2 == 0}});
    estimate += 300;
  }
  return {{"schemaVersion", 1}, {"items", std::move(items)}};
}

double peak_resident_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. It is the peak of the whole process and never falls, so a
  // benchmark also shows the peaks of those run before it.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_WriteJsonValueFile(benchmark::State& state) {
  BenchFolder folder;
  json::Value value = document_of_size(static_cast<std::size_t>(state.range(0)));
  fs::path path = folder.root / "doc.json";
  for (auto _ : state) {
    auto saved = write_json_value_file(folder.store, path, value);
    if (!saved) state.SkipWithError(saved.error().message.c_str());
  }
  // Throughput uses the size on disk, because the requested size is only an estimate.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
  state.counters["peak_rss_mib"] = peak_resident_mib();
}

void BM_ReadConfinedDataFile(benchmark::State& state) {
  BenchFolder folder;
  fs::path path = folder.root / "doc.json";
  // Written before the timed loop, so only reads are measured.
  if (!write_json_value_file(folder.store, path, document_of_size(static_cast<std::size_t>(state.range(0))))) {
    state.SkipWithError("could not write the document");
    return;
  }
  for (auto _ : state) {
    auto value = read_confined_data_file(folder.store, path);
    if (!value) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
  state.counters["peak_rss_mib"] = peak_resident_mib();
}

void BM_SaveFileAtomicallySmall(benchmark::State& state) {
  BenchFolder folder;
  fs::path path = folder.root / "settings.json";
  // Raw bytes made once outside the loop keep JSON serialisation out of the save latency.
  std::string bytes(2048, 'x');
  for (auto _ : state) {
    auto saved = save_file_atomically(path, bytes);
    if (!saved) state.SkipWithError(saved.error().message.c_str());
  }
}

constexpr std::int64_t kOneMiB = 1 << 20;
// 31 MiB leaves 1 MiB below 32 MiB for the error in the size estimate.
constexpr std::int64_t kNearCap = 31 * kOneMiB;

BENCHMARK(BM_WriteJsonValueFile)->Arg(kOneMiB)->Arg(kNearCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadConfinedDataFile)->Arg(kOneMiB)->Arg(kNearCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveFileAtomicallySmall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
