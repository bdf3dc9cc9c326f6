// The rule path of the punctuation pass (source tokens, then the safe repairs and sentence
// casing) over a transcript, against the bare word-pattern scan of the same text in the same run;
// and a tokenizer pass with a 1,000-term vocabulary, the call that compiles the terms against
// the calls that find them in the cache.
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "punctuation/punctuation_labels.h"
#include "punctuation/punctuation_words.h"
#include "punctuation/source_tokens.h"

namespace {

using namespace murmlet;

// Repeats the six sentences in order until the text reaches `bytes`, then cuts it to that size,
// usually in mid-sentence. For 100 bytes it joins the first two (78 + 63 = 141) and drops the last
// 41.
std::string transcript_of_size(std::size_t bytes) {
  const char* sentences[] = {
      "We went over the plan for the. Next release and agreed on the dates - mostly. ",
      "Please email me at john dot smith at example dot com tomorrow. ",
      "The meeting ran long... so we moved the review to Thursday afternoon at 3:30. ",
      "Somebody asked whether the numbers 1, 2, 3 were final; they were not. ",
      "He said 'keep the old names' and the iPhone build of COVID-19 tracking stayed. ",
      "I think we should keep them for now, and revisit them later with J. Zorvath. ",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += sentences[i % std::size(sentences)];
  // The sentences are plain ASCII, so a cut at any byte leaves valid UTF-8.
  text.resize(bytes);
  return text;
}

// Counts the matches by stepping one scan state to its end. The total matters less than having a
// result that depends on the whole scan, which the caller hands to DoNotOptimize.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  PatternMatches matches = word_matches(text);
  while (next_match(matches)) ++words;
  return words;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs both steps of the rule path and returns the size of the result, so the caller has a value
// to keep alive. A failure in either step gives 0, the same as an empty result. The stop flag is
// never set, so a run is not cut short by it.
std::size_t rule_path(std::string_view text, std::span<const PunctuationTerm> terms) {
  const std::atomic<bool> stop{false};
  auto tokens = tokenize_for_punctuation(text, terms, stop);
  if (!tokens) return 0;
  auto result = apply_punctuation_labels(*tokens, std::nullopt, stop, Capitalise::on);
  return result ? result->size() : 0;
}

// Times both sides back to back in each iteration, so a change in machine load during the run
// tends to affect both and disturb the ratio less.
void BM_RulePathAgainstWordScan(benchmark::State& state) {
  const std::string text = transcript_of_size(static_cast<std::size_t>(state.range(0)));
  double baseline_s = 0, rules_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(count_words(text));
    baseline_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rule_path(text, {}));
    rules_s += seconds_since(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  // Counts the text once per iteration although both sides read it, so the reported throughput is
  // that of the scan and the rule path together.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["word_scan_ms"] = 1000.0 * baseline_s / iterations;
  state.counters["rules_ms"] = 1000.0 * rules_s / iterations;
  state.counters["ratio"] = rules_s / baseline_s;
}

// The generation goes into the first string only: entry 5 of generation 1 is "term1x5 phrase" with
// "Term-5". Two generations therefore share no first string, while their sizes and second strings
// match. The "x" keeps the two numbers apart, so 1 and 12 cannot read the same as 11 and 2.
std::vector<PunctuationTerm> vocabulary(int size, int generation) {
  std::vector<PunctuationTerm> terms;
  for (int i = 0; i < size; ++i) {
    terms.push_back(
        {"term" + std::to_string(generation) + "x" + std::to_string(i) + " phrase", "Term-" + std::to_string(i), true});
  }
  return terms;
}

// Two lists taken in turn make every "first" call compile; the repeated call finds its list cached.
void BM_VocabularyCompileAgainstCache(benchmark::State& state) {
  // 16 KiB of text, in which "term" does not occur, so the calls look for phrases that are absent.
  const std::string text = transcript_of_size(16 << 10);
  // Both lists are built before the loop, which keeps their construction out of the timings.
  const std::vector<PunctuationTerm> lists[2] = {vocabulary(1000, 0), vocabulary(1000, 1)};
  double first_s = 0, cached_s = 0;
  int turn = 0;
  for (auto _ : state) {
    // Gives list 0, 1, 0, 1 and so on. Both calls below must use this same list, or the second
    // would not be a repeat of the first.
    const std::vector<PunctuationTerm>& terms = lists[turn++ % 2];
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rule_path(text, terms));
    first_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rule_path(text, terms));
    cached_s += seconds_since(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["first_call_ms"] = 1000.0 * first_s / iterations;
  state.counters["cached_call_ms"] = 1000.0 * cached_s / iterations;
  state.counters["ratio"] = first_s / cached_s;
}

// 1 << 20 is 1 MiB. With no fixed iteration count the library picks one itself, which is why the
// counters are averaged over state.iterations().
BENCHMARK(BM_RulePathAgainstWordScan)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VocabularyCompileAgainstCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
