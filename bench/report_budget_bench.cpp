// Preparing the largest crash report: 100 events of the longest names and numbers in the
// recognition log's tail, a 16 KiB backtrace and a 2,000-byte summary, with diagnostics, so that
// the size budget has to drop events before the report fits.
//
// Set side by side in the same run: build_prepared_report (reading the log, building the
// diagnostics, the budget's rounds of writing and shrinking) against one compact write of the same
// starting report. `prepare_per_write` is their ratio. Both are timed in the thread's CPU time, so
// that other work on a shared machine does not weigh on one side more than on the other.
#include <time.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "setup/report_prepare.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static time_point now() {
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return time_point(std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec));
  }
};

struct BenchFolder {
  fs::path root;
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "murmlet-bench-XXXXXX").string();
    root = fs::canonical(mkdtemp(pattern.data()));
    fs::create_directories(root / "diagnostics");
    std::ofstream log(root / "diagnostics" / "recognition.jsonl", std::ios::binary);
    for (std::uint64_t index = 0; index < 400; ++index) {
      const std::uint64_t n = 1'000'000'000'000'000'000 + index;
      log << fmt::format(R"({{"at_ms":{},"event":"{}","model":"{}","ms":{},"pid":{},"session":{},"v":{},"value":{}}})",
                         n, std::string(80, 'e'), std::string(80, 'm'), n, n, n, n, n)
          << "\n";
    }
  }
  ~BenchFolder() { fs::remove_all(root); }
};

PendingCrash large_crash() {
  return PendingCrash{
      .id = "bench",
      .reason = "panic",
      .app = current_report_app(),
      .crash = {.summary = std::string(2'000, 's'),
                .location = std::string(300, 'l'),
                .backtrace = std::string(16'384, 'b')},
  };
}

double ms_since(ThreadCpuClock::time_point start) {
  return std::chrono::duration<double, std::milli>(ThreadCpuClock::now() - start).count();
}

void BM_PrepareWorstCaseReport(benchmark::State& state) {
  BenchFolder folder;
  const Settings settings = default_settings();
  const ReportSources sources{
      .data_folder = folder.root,
      .snapshot_settings = [&]() -> Result<Settings> { return settings; },
  };
  const PendingCrash crash = large_crash();
  // The report as it stands before the budget: what one compact write is set against.
  Report starting{.kind = ReportKind::Crash, .request_id = "00000000-0000-4000-8000-000000000000", .app = crash.app};
  starting.crash = crash.crash;
  starting.diagnostics = report_diagnostics(settings, folder.root);
  const std::size_t starting_bytes = report_to_json_string(starting).value().size();
  if (starting_bytes <= kPreparedReportBudgetBytes) {
    state.SkipWithError("The starting report fits the budget: no shrinking to measure.");
    return;
  }

  double prepare_ms = 0;
  double write_ms = 0;
  std::size_t events_kept = 0;
  for (auto _ : state) {
    auto started = ThreadCpuClock::now();
    Result<Report> report = build_prepared_report(sources, crash, ReportKind::Crash, true);
    prepare_ms += ms_since(started);
    if (!report) {
      state.SkipWithError(report.error().message.c_str());
      return;
    }
    events_kept = (*report->diagnostics)["events"].size();
    benchmark::DoNotOptimize(report);

    started = ThreadCpuClock::now();
    Result<std::string> text = report_to_json_string(starting);
    write_ms += ms_since(started);
    benchmark::DoNotOptimize(text);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["prepare_ms"] = prepare_ms / rounds;
  state.counters["write_ms"] = write_ms / rounds;
  state.counters["prepare_per_write"] = write_ms > 0 ? prepare_ms / write_ms : 0;
  state.counters["starting_bytes"] = static_cast<double>(starting_bytes);
  state.counters["events_kept"] = static_cast<double>(events_kept);
}
BENCHMARK(BM_PrepareWorstCaseReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
