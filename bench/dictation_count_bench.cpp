// count_dictations over a history folder of 20,000 records, against a bare readdir count of the
// `.json` names in the same folder, measured in the same run. The ratio `count_per_readdir` says
// how many times longer the command takes than listing the names alone; the command also checks
// each name and reads each record's identifier, under the data-store lock.
#include <dirent.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "dictation/dictation_history.h"
#include "features/dictation/history_commands.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

constexpr std::size_t kRecords = 20'000;

struct HistoryFolder {
  fs::path root;
  DataStore store;
  HistoryFolder() {
    std::string pattern = (fs::temp_directory_path() / "murmlet-bench-XXXXXX").string();
    root = fs::canonical(mkdtemp(pattern.data()));
    store = make_data_store(root);
    fs::create_directories(root / "dictations");
  }
  ~HistoryFolder() { fs::remove_all(root); }
  HistoryFolder(const HistoryFolder&) = delete;
  HistoryFolder& operator=(const HistoryFolder&) = delete;
};

// The names ending in ".json", as a plain readdir loop sees them.
std::size_t readdir_json_count(const fs::path& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() > 5 && name.ends_with(".json")) ++count;
  }
  closedir(dir);
  return count;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CountDictationsAgainstReaddir(benchmark::State& state) {
  HistoryFolder folder;
  for (std::size_t i = 0; i < kRecords; ++i) {
    DictationRecord record{.id = new_random_id(),
                           .created_at = "2026-01-05T09:03:07Z",
                           .raw = "a short dictation",
                           .published = "A short dictation."};
    if (!write_dictation_record(folder.store, dictation_record_path(folder.store, record.id), record)) {
      state.SkipWithError("could not write the history");
      return;
    }
  }
  double command_seconds = 0;
  double readdir_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Result<std::uint64_t> counted = count_dictations(folder.store);
    command_seconds += seconds_since(start);
    if (!counted || *counted != kRecords) {
      state.SkipWithError(counted ? "the command miscounted" : counted.error().message.c_str());
      return;
    }
    start = std::chrono::steady_clock::now();
    const std::size_t listed = readdir_json_count(folder.root / "dictations");
    readdir_seconds += seconds_since(start);
    if (listed != kRecords) {
      state.SkipWithError("readdir miscounted");
      return;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["count_ms"] = 1000.0 * command_seconds / iterations;
  state.counters["readdir_ms"] = 1000.0 * readdir_seconds / iterations;
  state.counters["count_per_readdir"] = command_seconds / readdir_seconds;
}
BENCHMARK(BM_CountDictationsAgainstReaddir)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
