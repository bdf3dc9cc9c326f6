// Model-name rewriting against the match-word split alone, over the same spans in the same run:
// the spoken names of every model family the rewriting knows, and worst-case spans of 36 words
// (number words, "b", "point" and tier words mixed, ending in a word no piece takes, so that the
// piece search runs out every branch). The ratio is the cost of the lexicon lookups and the
// search above the one normalisation every lookup needs.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "written_form/models.h"

namespace {

using namespace murmlet;

const std::vector<std::string>& named_spans() {
  static const std::vector<std::string> spans = {
      "gpt six point one sol",
      "gpt six point one soul",
      "gpt five point three codex",
      "gpt six astra on x high",
      "gpt oss one twenty b",
      "o three",
      "oh four mini",
      "whisper large v three turbo",
      "whisper one",
      "claude opus five point five",
      "opus five point five",
      "claude three point five sonnet",
      "gemini three point five flash light",
      "gemma three n e four b",
      "grok four seven",
      "grok four point two zero",
      "grok build zero point one",
      "mistral large four",
      "qwen three thirty b a three b",
      "l f m two point five eight b a one b",
      "kimi k two thinking",
      "deepseek v four pro",
      "minimax m three",
      "granite four point two eight b",
      "granite four point oh h small",
      "parakeet t d t zero point six b v three",
      "nemotron three super one twenty b a twelve b",
      "codestral",
      "gemini model",
      "codex c l i",
  };
  return spans;
}

std::string cycle_of(std::string head, std::initializer_list<std::string_view> cycle, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    head += ' ';
    head += *(cycle.begin() + i % cycle.size());
  }
  return head + " zzz";
}

const std::vector<std::string>& worst_spans() {
  static const std::vector<std::string> spans = {
      cycle_of("qwen", {"one", "b", "point", "a", "twenty", "b", "e", "three"}, 34),
      cycle_of("qwen three", {"coder", "a", "s", "r", "v", "l", "one", "b"}, 33),
      cycle_of("nemotron", {"twenty", "one", "b", "a", "point", "nine"}, 34),
      cycle_of("gemma", {"three", "n", "e", "one", "twenty", "b", "a"}, 34),
      cycle_of("parakeet", {"t", "d", "t", "one", "point", "b", "v", "two"}, 34),
      cycle_of("lfm two", {"twenty", "one", "b", "a", "one", "b", "v", "l"}, 33),
      cycle_of("gpt", {"six", "point", "one", "extra", "high", "on", "x"}, 34),
      cycle_of("b", {"b"}, 34),
  };
  return spans;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_against_match_words(benchmark::State& state, const std::vector<std::string>& spans) {
  double baseline_s = 0, rewrite_s = 0;
  load_model_lexicon();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const std::string& span : spans) benchmark::DoNotOptimize(normalize_match_words(span));
    baseline_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (const std::string& span : spans) benchmark::DoNotOptimize(normalize_model_names(span, "", ""));
    rewrite_s += seconds_since(start);
  }
  const double per_span = static_cast<double>(state.iterations()) * static_cast<double>(spans.size());
  state.counters["match_words_us_per_span"] = 1e6 * baseline_s / per_span;
  state.counters["rewrite_us_per_span"] = 1e6 * rewrite_s / per_span;
  state.counters["ratio"] = rewrite_s / baseline_s;
}

void BM_NamedSpansAgainstMatchWords(benchmark::State& state) { run_against_match_words(state, named_spans()); }

void BM_WorstCaseSpansAgainstMatchWords(benchmark::State& state) { run_against_match_words(state, worst_spans()); }

// Each worst-case span on its own, so that a single span whose search grows shows by itself.
void BM_EachWorstCaseSpanAgainstMatchWords(benchmark::State& state) {
  run_against_match_words(state, {worst_spans().at(static_cast<std::size_t>(state.range(0)))});
}

BENCHMARK(BM_NamedSpansAgainstMatchWords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstCaseSpansAgainstMatchWords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EachWorstCaseSpanAgainstMatchWords)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
