// read_transcript_passages on a 2 MiB block-form transcript against splitting the same text into
// its lines alone, in the same run: the reader looks at each line a fixed number of times, so the
// ratio stays a small constant. And notes of a 100 KB transcript against a stand-in model that
// answers each section in 50 ms: the sections are asked one after the other, so the total is the
// sum of the latencies and the ratio stays just above 1.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "features/meetings/meeting_notes.h"
#include "meetings/transcript_passages.h"

namespace {

using namespace murmlet;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Appends whole blocks until the text holds at least the asked bytes, so the result can pass the
// target by part of one block. The block number serves as a time in seconds, with minutes that
// never roll over into hours: block 3725 is stamped [62:05].
std::string block_transcript(std::size_t bytes) {
  std::string text;
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    // The labels take turns, so neighbouring blocks never share a speaker. They cover a plain
    // word, a name with a digit and one whose apostrophe takes three bytes in UTF-8.
    const char* label = n % 3 == 0 ? "You" : (n % 3 == 1 ? "Speaker 2" : "Mary O\u2019Brien");
    text += fmt::format("[{}:{:02}] {}: We went through item {} of the plan and agreed on the next step.\n\n", n / 60,
                        n % 60, label, n);
  }
  return text;
}

// Walks the text by views alone, with no copies, which makes it the floor to compare the reader
// with. The text after the last line break counts as a line even when empty: "a\nb\n" gives 3 and
// an empty text gives 1.
std::size_t count_lines(std::string_view text) {
  std::size_t lines = 0;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    benchmark::DoNotOptimize(line.data());
    ++lines;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

void BM_ReadPassagesAgainstSplittingLines(benchmark::State& state) {
  const std::string transcript = block_transcript(2 * 1024 * 1024);
  double split_s = 0, read_s = 0;
  std::size_t passages = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(count_lines(transcript));
    split_s += seconds_since(start);

    start = Clock::now();
    auto read = read_transcript_passages(transcript);
    read_s += seconds_since(start);
    // A failed read counts as no passages. Only the last round's count is kept, which is enough
    // since each round reads the same text.
    passages = read ? read->size() : 0;
    benchmark::DoNotOptimize(read);
  }
  if (passages == 0) state.SkipWithError("the block transcript gave no passages");
  const double iterations = static_cast<double>(state.iterations());
  state.counters["passages"] = static_cast<double>(passages);
  state.counters["split_ms"] = 1000.0 * split_s / iterations;
  state.counters["read_ms"] = 1000.0 * read_s / iterations;
  state.counters["ratio"] = read_s / split_s;
}
BENCHMARK(BM_ReadPassagesAgainstSplittingLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NotesAgainstTheSumOfModelLatencies(benchmark::State& state) {
  constexpr auto kLatency = std::chrono::milliseconds(50);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / fmt::format("murmlet-notes-bench-{}", ::getpid());
  std::filesystem::create_directories(folder / "meetings");
  Runtime runtime(make_data_store(folder), AppState{});
  // Repeats a 54-byte sentence with no line breaks: 1,852 copies make 100,008 bytes, the first
  // length past the limit.
  std::string transcript;
  while (transcript.size() < 100'000) transcript += "We went through the plan and agreed on the next step. ";

  std::size_t calls = 0;
  double latency_s = 0;
  NotesServices services;
  services.cloud = [&](const DataStore&, std::string_view, std::string_view, std::string_view, std::uint32_t,
                       const std::atomic<bool>&) -> Result<std::string> {
    const auto start = Clock::now();
    std::this_thread::sleep_for(kLatency);
    // Adds the time really slept, as sleep_for may overrun its 50 ms. The overrun then counts as
    // latency, not as work of the notes code.
    latency_s += seconds_since(start);
    ++calls;
    return std::string("- Agreed on the next step.");
  };
  const NotesContext context{runtime,
                             {},
                             NotesModelChoice{.ai_model = "v/notes", .backend = AiBackend::OpenRouter},
                             NotesPreset::Summary,
                             services};
  double total_s = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto start = Clock::now();
    Result<std::string> notes =
        generate_meeting_notes(context, transcript, "", std::make_shared<std::atomic<bool>>(false));
    total_s += seconds_since(start);
    // One failed round marks the whole run as failed, reported once the folder is gone.
    ok = ok && notes.has_value();
    benchmark::DoNotOptimize(notes);
  }
  std::filesystem::remove_all(folder);
  if (!ok) state.SkipWithError("the notes run failed");
  const double iterations = static_cast<double>(state.iterations());
  state.counters["sections"] = static_cast<double>(calls) / iterations;
  state.counters["latency_sum_ms"] = 1000.0 * latency_s / iterations;
  state.counters["total_ms"] = 1000.0 * total_s / iterations;
  // Ten sections slept in 500 ms with a total of 505 ms would give 1.01.
  state.counters["ratio"] = total_s / latency_s;
}
BENCHMARK(BM_NotesAgainstTheSumOfModelLatencies)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
