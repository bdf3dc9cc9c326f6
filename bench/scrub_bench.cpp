// scrub_backtrace over a backtrace in the short text form (frame lines, "at" lines with home-folder
// paths and library paths, a frame with a Windows path), against splitting the same text into
// lines and joining them again, in the same run. At 16 KiB every line is cleaned; at 1 MiB the
// cleaning stops once the kept 16,384 bytes are full, so the ratio shows that the cost does not
// grow with the input.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "setup/panic_evidence.h"

namespace {

using namespace murmlet;

std::string backtrace_of_size(std::size_t bytes) {
  std::string text;
  for (std::size_t frame = 0; text.size() < bytes; ++frame) {
    text += "  " + std::to_string(frame) + ": murmlet::save_record(murmlet::DataStore&, std::string_view)\n";
    switch (frame % 3) {
      case 0:
        text += "             at /home/alice/src/murmlet/src/store/store.cpp:" + std::to_string(frame) + ":5\n";
        break;
      case 1: text += "             at /usr/lib/x86_64-linux-gnu/libc.so.6\n"; break;
      default: text += "  note: loaded from C:\\Users\\alice\\AppData\\murmlet.dll\n"; break;
    }
  }
  text.resize(bytes);
  return text;
}

// The least any line-by-line cleaning has to do: find every line and put them back together.
std::string split_and_join(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScrubAgainstSplitAndJoin(benchmark::State& state) {
  const std::string text = backtrace_of_size(static_cast<std::size_t>(state.range(0)));
  double baseline_s = 0, scrub_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(split_and_join(text));
    baseline_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scrub_backtrace(text));
    scrub_s += seconds_since(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["split_join_ms"] = 1000.0 * baseline_s / iterations;
  state.counters["scrub_ms"] = 1000.0 * scrub_s / iterations;
  state.counters["ratio"] = scrub_s / baseline_s;
}

}  // namespace

BENCHMARK(BM_ScrubAgainstSplitAndJoin)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
