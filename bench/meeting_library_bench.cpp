// The library list over 10,000 records against reading and parsing the same files raw in the
// same run: the ratio is what the record reader's checks and derived fields cost on top of the
// bare JSON reads. A probe thread measures how long the listing holds the data-store lock,
// during which every save of the application waits.
#include <stdlib.h>

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "meetings/library.h"
#include "meetings/meeting_record.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

constexpr std::size_t kRecords = 10'000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct BenchLibrary {
  fs::path root;
  MeetingLibraryContext meetings;

  BenchLibrary() {
    std::string pattern = (fs::temp_directory_path() / "murmlet-bench-XXXXXX").string();
    root = fs::canonical(mkdtemp(pattern.data()));
    meetings.store = make_data_store(root);
    fs::create_directories(root / "meetings");
    for (std::size_t i = 0; i < kRecords; ++i) {
      MeetingRecord record;
      record.detail.id = "meeting-" + std::to_string(i);
      record.detail.title = "Planning " + std::to_string(i);
      record.detail.created_at = "2026-03-" + std::to_string(10 + i % 18) + "T09:00:00Z";
      record.detail.status = "transcribed";
      record.detail.source = "microphone";
      record.detail.transcript = "[0:01] Speaker 1: " + std::string(2'000, 'a' + static_cast<char>(i % 26));
      record.outages_recorded = true;
      std::ofstream(root / "meetings" / (record.detail.id + ".json"))
          << json::write_pretty(meeting_record_to_json(record)).value_or("");
    }
  }
  ~BenchLibrary() { fs::remove_all(root); }
};

// Reads every ".json" file of the folder and parses it, nothing else.
double raw_read_seconds(const fs::path& folder, std::size_t& parsed) {
  auto start = std::chrono::steady_clock::now();
  parsed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    json::Value value = json::Value::parse(bytes, nullptr, false);
    if (!value.is_discarded()) ++parsed;
    benchmark::DoNotOptimize(value);
  }
  return seconds_since(start);
}

// Watches the store lock from a thread of its own during one listing: the stretch from the
// first attempt that found it busy to the first that took it again.
class LockProbe {
 public:
  explicit LockProbe(PoisonableMutex<>& lock) : thread_([this, &lock] { watch(lock); }) {}
  ~LockProbe() {
    stop_ = true;
    thread_.join();
  }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  // Waits (at most a minute) for the stretch to close once the listing has returned.
  double held_seconds() {
    auto start = std::chrono::steady_clock::now();
    while (!closed_.load() && seconds_since(start) < 60) std::this_thread::yield();
    return closed_.load() ? held_.load() : 0;
  }

 private:
  void watch(PoisonableMutex<>& lock) {
    std::optional<std::chrono::steady_clock::time_point> busy_since;
    while (!stop_.load() && !closed_.load()) {
      auto attempt = try_lock(lock);
      if (!attempt && attempt.error() == TryLockFailure::Busy) {
        if (!busy_since) busy_since = std::chrono::steady_clock::now();
      } else if (busy_since) {
        held_ = seconds_since(*busy_since);
        closed_ = true;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<double> held_{0};
  std::thread thread_;
};

void BM_MeetingListAgainstRawReads(benchmark::State& state) {
  BenchLibrary library;
  double list_seconds = 0;
  double raw_seconds = 0;
  double held_seconds = 0;
  for (auto _ : state) {
    double held = 0;
    {
      LockProbe probe(*library.meetings.store.lock);
      auto start = std::chrono::steady_clock::now();
      auto listing = list_meetings(library.meetings);
      list_seconds += seconds_since(start);
      if (!listing || listing->rows.size() != kRecords) {
        return state.SkipWithError(listing ? "The listing came out short." : listing.error().message.c_str());
      }
      held = probe.held_seconds();
    }
    state.PauseTiming();
    std::size_t parsed = 0;
    raw_seconds += raw_read_seconds(library.root / "meetings", parsed);
    if (parsed != kRecords) return state.SkipWithError("The raw reads came out short.");
    held_seconds += held;
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["list_s"] = list_seconds / iterations;
  state.counters["raw_read_parse_s"] = raw_seconds / iterations;
  // Near 1 when the listing costs what reading and parsing the files costs.
  state.counters["list_per_raw"] = list_seconds / raw_seconds;
  state.counters["store_lock_held_s"] = held_seconds / iterations;
}
BENCHMARK(BM_MeetingListAgainstRawReads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
