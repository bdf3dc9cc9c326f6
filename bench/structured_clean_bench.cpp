// Structured clean over a transcript (prose with a spoken address every few sentences and 50
// scoped vocabulary terms, some of them heard in it), against the bare token scan of the same
// text in the same run. The stage scans four times and derives everything twice over every term,
// so the ratio shows what that costs; at 100 KiB and 1 MiB, so that growth that is not linear
// shows in the ratio.
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "structured_clean/source_scan.h"
#include "structured_clean/structured_clean.h"

namespace {

using namespace murmlet;

std::string transcript_of_size(std::size_t bytes) {
  const char* sentences[] = {
      "We went over the plan for the next release and agreed on the dates. ",
      "Please email me at john dot smith at example dot com tomorrow. ",
      "We tried kwen model yesterday and it did fine on the long recordings. ",
      "The meeting ran long, so we moved the review to Thursday afternoon. ",
      "Somebody asked whether the numbers were final; they were not. ",
      "You can go to docs dot example dot com slash guide for the details. ",
      "I think we should keep the old names for now, and revisit them later. ",
      "The language model zeta7 came out last week. ",
      "Maybe email her at ann at example dot org if the build breaks. ",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += sentences[i % std::size(sentences)];
  text.resize(bytes);
  return text;
}

std::vector<ScopedVocabularyTerm> fifty_terms() {
  std::vector<ScopedVocabularyTerm> terms = {
      {"Qwen", {"kwen"}, "AI model discussion", "qwen", {}},
      {"Zeta-7", {"zeta7"}, "AI model discussion", "zeta", {}},
  };
  for (int i = 0; terms.size() < 50; ++i) {
    // Half in the AI-model scope, half in another; none of them heard in the transcript.
    std::string heard = "term" + std::to_string(i) + " word";
    terms.push_back({"Term" + std::to_string(i),
                     {heard},
                     i % 2 == 0 ? "AI model discussion" : "Meetings",
                     "t" + std::to_string(i),
                     {}});
  }
  return terms;
}

constexpr int kScansPerIteration = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StructuredCleanAgainstTokenScan(benchmark::State& state) {
  const std::string text = transcript_of_size(static_cast<std::size_t>(state.range(0)));
  const std::vector<ScopedVocabularyTerm> terms = fifty_terms();
  std::atomic<bool> cancel{false};
  double scan_s = 0, stage_s = 0;
  for (auto _ : state) {
    // The scan is short beside the stage: the mean of several keeps its figure steady.
    auto start = std::chrono::steady_clock::now();
    for (int scan = 0; scan < kScansPerIteration; ++scan) {
      auto tokens = scan_source_tokens(text, cancel);
      benchmark::DoNotOptimize(tokens);
    }
    scan_s += seconds_since(start) / kScansPerIteration;
    start = std::chrono::steady_clock::now();
    StructuredCleanResult result = run_structured_clean(text, terms, cancel);
    benchmark::DoNotOptimize(result);
    stage_s += seconds_since(start);
    if (result.error || result.address_edits.empty() || result.vocabulary_edits.empty()) {
      state.SkipWithError("the stage did not rewrite the transcript");
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["scan_ms"] = 1000.0 * scan_s / iterations;
  state.counters["stage_ms"] = 1000.0 * stage_s / iterations;
  state.counters["ratio"] = stage_s / scan_s;
}

BENCHMARK(BM_StructuredCleanAgainstTokenScan)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
