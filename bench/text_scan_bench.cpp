// The white-space piece scan plus the spoken-address recognisers over a transcript, against the
// bare word-pattern loop over the same text in the same run: prose with a spoken address every
// few sentences, and an adversarial run of "dot dot dot ..." after an announcing phrase. Each at
// 100 KiB and 1 MiB, so that growth that is not linear shows in the ratio.
//
// Then the protective-cue check over a long unpunctuated dictation (one sentence) with an
// announced address every few words: the direct check, which walks the whole sentence for each
// address, against the check through the context index built once, at 8 KiB and 32 KiB.
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "punctuation/punctuation_words.h"
#include "structured_clean/source_scan.h"
#include "structured_clean/spoken_address.h"

namespace {

using namespace murmlet;

std::string prose_of_size(std::size_t bytes) {
  const char* sentences[] = {
      "We went over the plan for the next release and agreed on the dates. ",
      "Please email me at john dot smith at example dot com tomorrow. ",
      "The meeting ran long, so we moved the review to Thursday afternoon. ",
      "Somebody asked whether the numbers were final; they were not. ",
      "You can go to docs dot example dot com slash guide for the details. ",
      "I think we should keep the old names for now, and revisit them later. ",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += sentences[i % std::size(sentences)];
  text.resize(bytes);
  return text;
}

std::string dot_run_of_size(std::size_t bytes) {
  std::string text = "email me at john ";
  while (text.size() < bytes) text += "dot ";
  text.resize(bytes);
  return text;
}

std::string unpunctuated_of_size(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "email me at ann at example dot com and then ";
  text.resize(bytes);
  return text;
}

enum class CueCheck { direct, indexed };

// What structured clean does with a text: the scan, then every announcing phrase with its parse,
// its end check and its cues.
std::size_t scan_and_recognise(std::string_view text, CueCheck cue_check = CueCheck::indexed) {
  std::atomic<bool> cancel{false};
  auto tokens = scan_source_tokens(text, cancel);
  std::optional<TokenContextIndex> index;
  if (cue_check == CueCheck::indexed) index = index_token_context(text, *tokens);
  auto has_cue = [&](std::size_t k, std::size_t end) {
    return index ? has_protective_cue(*index, k, end) : has_protective_cue(text, *tokens, k, end);
  };
  std::size_t addresses = 0;
  for (std::size_t i = 0; i < tokens->size();) {
    std::optional<AddressContextMatch> match = match_address_context_phrase(text, *tokens, i);
    if (!match) {
      ++i;
      continue;
    }
    AddressParser parser = new_address_parser(text, *tokens, match->first_address_token);
    bool parsed = match->kind == AddressKind::email ? parse_spoken_email(parser) : parse_spoken_url(parser);
    if (parsed && address_ends_cleanly(parser) && !has_cue(i, parser.pos)) {
      ++addresses;
      i = parser.pos;
    } else {
      ++i;
    }
  }
  return addresses;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  PatternMatches matches = word_matches(text);
  while (next_match(matches)) ++words;
  return words;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_against_word_loop(benchmark::State& state, const std::string& text) {
  double baseline_s = 0, scan_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(count_words(text));
    baseline_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scan_and_recognise(text));
    scan_s += seconds_since(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["word_loop_ms"] = 1000.0 * baseline_s / iterations;
  state.counters["scan_ms"] = 1000.0 * scan_s / iterations;
  state.counters["ratio"] = scan_s / baseline_s;
}

void BM_ScanProseAgainstWordLoop(benchmark::State& state) {
  run_against_word_loop(state, prose_of_size(static_cast<std::size_t>(state.range(0))));
}

void BM_ScanDotRunAgainstWordLoop(benchmark::State& state) {
  run_against_word_loop(state, dot_run_of_size(static_cast<std::size_t>(state.range(0))));
}

void BM_CueCheckDirectAgainstIndexed(benchmark::State& state) {
  const std::string text = unpunctuated_of_size(static_cast<std::size_t>(state.range(0)));
  double direct_s = 0, indexed_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const std::size_t direct = scan_and_recognise(text, CueCheck::direct);
    direct_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    const std::size_t indexed = scan_and_recognise(text, CueCheck::indexed);
    indexed_s += seconds_since(start);
    if (direct != indexed || direct == 0) {
      state.SkipWithError("the two cue checks disagree");
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = 1000.0 * direct_s / iterations;
  state.counters["indexed_ms"] = 1000.0 * indexed_s / iterations;
  state.counters["ratio"] = direct_s / indexed_s;
}

BENCHMARK(BM_ScanProseAgainstWordLoop)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDotRunAgainstWordLoop)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CueCheckDirectAgainstIndexed)->Arg(8 << 10)->Arg(32 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
