// The written-form stage of the punctuation pass in mode `rules` (proposals, conversions with
// their read-back, splicing and the final casing) over a 10,000-word transcript, against the bare
// word-pattern scan of the same text in the same run; the worst case of long number runs; and one
// short dictation in absolute time, which the whole text path after recognition must keep within
// a few milliseconds.
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>

#include "punctuation/punctuation_words.h"
#include "punctuation/written_form_stage.h"

namespace {

using namespace murmlet;

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  PatternMatches matches = word_matches(text);
  while (next_match(matches)) ++words;
  return words;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A spoken number, amount, date, time, version or model name every sentence or two.
std::string transcript_of_words(std::size_t words) {
  const char* sentences[] = {
      "We went over the plan for the next release and agreed on most of the open questions. ",
      "The budget came to twenty five thousand dollars and ten cents in the end. ",
      "Please send the draft before March fifth so legal has time to read it. ",
      "The review moved to Thursday, so meet me at three thirty in the small room. ",
      "Nobody wanted to change the order of the agenda at this point in the year. ",
      "We tried gpt five point one and claude opus four against the old baseline. ",
      "The parser needs python three twelve and version two point one of the tools. ",
      "About twelve percent of the requests failed when the cache was cold. ",
      "I think we should keep them for now and revisit them later with the team. ",
      "The upload took forty milliseconds on the fast network and much longer at home. ",
  };
  std::string text;
  for (std::size_t i = 0, count = 0; count < words; ++i) {
    text += sentences[i % std::size(sentences)];
    count += count_words(sentences[i % std::size(sentences)]);
  }
  return text;
}

// Runs of 28 number words with ranges in them, the longest spans the proposals try.
std::string long_number_runs(std::size_t runs) {
  std::string text;
  for (std::size_t i = 0; i < runs; ++i) {
    text +=
        "between twenty one to thirty two to forty three to fifty four to sixty five to seventy six to "
        "eighty seven to ninety eight to nineteen to eleven to twelve thousand and also ";
  }
  return text;
}

std::size_t stage(std::string_view text) {
  const std::atomic<bool> stop{false};
  return apply_written_form_stage(text, {}, stop, WrittenFormMode::rules, std::nullopt).size();
}

void run_against_word_scan(benchmark::State& state, const std::string& text) {
  double baseline_s = 0, stage_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(count_words(text));
    baseline_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(stage(text));
    stage_s += seconds_since(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["words"] = static_cast<double>(count_words(text));
  state.counters["word_scan_ms"] = 1000.0 * baseline_s / iterations;
  state.counters["stage_ms"] = 1000.0 * stage_s / iterations;
  state.counters["ratio"] = stage_s / baseline_s;
}

void BM_StageAgainstWordScan(benchmark::State& state) {
  run_against_word_scan(state, transcript_of_words(static_cast<std::size_t>(state.range(0))));
}

void BM_LongNumberRunsAgainstWordScan(benchmark::State& state) {
  run_against_word_scan(state, long_number_runs(static_cast<std::size_t>(state.range(0))));
}

void BM_ShortDictation(benchmark::State& state) {
  const std::string text =
      "Okay so the invoice for March fifth came to twenty five dollars and ten cents, and we can "
      "meet at three thirty to go over gpt five point one.";
  for (auto _ : state) benchmark::DoNotOptimize(stage(text));
  state.counters["words"] = static_cast<double>(count_words(text));
}

BENCHMARK(BM_StageAgainstWordScan)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongNumberRunsAgainstWordScan)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortDictation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
