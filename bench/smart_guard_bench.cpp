// The smart cleanup guards on the largest source they take (2,048 words within 12,000 bytes)
// against a rewrite with every repeated fragment removed, against split_source_words of both
// texts alone in the same run. The alignment is n x m over the words; the ratio shows what the
// guards cost over reading the words, and guards_ms must stay far inside the 3 seconds of a pass.
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>

#include "cleanup/source_words.h"
#include "cleanup_smart/smart_guards.h"
#include "text_runtime/local_text_server.h"

namespace {

using namespace murmlet;
using namespace murmlet::cleanup;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWords = 2048;

struct Texts {
  std::string source;
  std::string rewrite;
};

// Sentences of nine words, each with one three-word fragment said twice, which the rewrite says
// once; single letters fill the count.
Texts generated_texts() {
  constexpr std::string_view kSaid = "we met in the park in the park today.";
  constexpr std::string_view kMeant = "we met in the park today.";
  Texts texts;
  std::size_t words = 0;
  while (words + 9 <= kWords) {
    if (!texts.source.empty()) {
      texts.source += ' ';
      texts.rewrite += ' ';
    }
    texts.source += kSaid;
    texts.rewrite += kMeant;
    words += 9;
  }
  for (; words < kWords; ++words) {
    texts.source += " x.";
    texts.rewrite += " x.";
  }
  return texts;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_SmartGuardsAgainstWordReading(benchmark::State& state) {
  const Texts texts = generated_texts();
  const LocalJobControl job;
  double words_s = 0, guards_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto source_words = split_source_words(texts.source);
    auto rewrite_words = split_source_words(texts.rewrite);
    words_s += seconds_since(start);
    benchmark::DoNotOptimize(source_words);
    benchmark::DoNotOptimize(rewrite_words);
    if (!source_words || source_words->size() != kWords) {
      state.SkipWithError("the source does not hold 2,048 words");
      break;
    }
    start = Clock::now();
    auto refused = check_smart_rewrite(texts.source, texts.rewrite, {}, job);
    guards_s += seconds_since(start);
    benchmark::DoNotOptimize(refused);
    if (refused) {
      state.SkipWithError(("the rewrite was refused: " + std::string(smart_guard_name(*refused))).c_str());
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["source_bytes"] = static_cast<double>(texts.source.size());
  state.counters["rewrite_bytes"] = static_cast<double>(texts.rewrite.size());
  state.counters["words_ms"] = 1000.0 * words_s / iterations;
  state.counters["guards_ms"] = 1000.0 * guards_s / iterations;
  state.counters["ratio"] = guards_s / words_s;
}

BENCHMARK(BM_SmartGuardsAgainstWordReading)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
