// The proofreader's answer checks on a 2,048-word, 32 KiB input and an answer with a few words
// fixed, on dictated prose and on text built against the protected-text pattern (hyphenated runs
// of letters as long as the pattern's match limit lets through, where a backtracking engine
// spends the most per byte), each against a plain scan of the same bytes in the same run. The
// adversarial ratio over the prose ratio is printed once both have run: it must stay a small
// multiple.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "proofreader/proofread_outcome.h"

namespace {

using namespace murmlet;
using namespace murmlet::proofreader;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWords = 2'048;
constexpr std::size_t kBytes = 32'768;
// The longest hyphenated run the protected-text pattern still finishes on within its limit has
// somewhat more than 600 characters.
constexpr std::size_t kAdversarialRunBytes = 600;
// "teh", at most three letters of its name, and a space.
constexpr std::size_t kShortWordBytesAtMost = 7;

enum class TextKind : std::int64_t { prose = 0, adversarial = 1 };

// 2,048 words in close to 32 KiB: dictated notes heavy with addresses, versions and long words, as
// only such prose reaches both limits together, with a misspelling now and then for the answer
// to fix.
std::string prose_text() {
  const char* sentences[] = {
      "please mail annabelle.fitzgerald@engineering.example.com about teh internationalization "
      "requirements before thursday afternoon ",
      "the documentation lives at https://docs.example.org/releases/2026/notes?section=installation "
      "and the acknowledgements ",
      "version 12.4.1-beta introduced considerable responsibilities regarding teh synchronization "
      "infrastructure overall ",
      "representatives recommended reconsidering telecommunications subscriptions alongside "
      "murmlet-infrastructure.example.net immediately ",
  };
  std::string text;
  std::size_t words = 0;
  for (std::size_t i = 0; words < kWords; ++i) {
    const std::string sentence = sentences[i % std::size(sentences)];
    std::size_t at = 0;
    while (at < sentence.size() && words < kWords) {
      const std::size_t end = sentence.find(' ', at);
      if (!text.empty()) text += ' ';
      text += sentence.substr(at, end - at);
      ++words;
      at = end + 1;
    }
  }
  return text;
}

// A name of letters only for the `index`th word, so that no two words are the same: a text that
// repeats itself would give the word alignment ties to resolve instead of edits to find.
std::string letters_for(std::size_t index) {
  std::string name;
  do {
    name += static_cast<char>('a' + index % 26);
    index /= 26;
  } while (index > 0);
  return name;
}

// Long hyphenated runs with short words between them, 2,048 words, close to 32 KiB.
std::string adversarial_text() {
  std::string text;
  std::size_t words = 0;
  while (words < kWords) {
    std::string run;
    while (run.size() + 2 <= kAdversarialRunBytes) run += static_cast<char>('a' + words % 26), run += '-';
    run += letters_for(words);
    const std::string short_word = "teh" + letters_for(words);
    // Room for the short words that make up the count, each with its space.
    const std::size_t short_words_left = kWords - words;
    const bool room_for_run = text.size() + run.size() + 1 + kShortWordBytesAtMost * short_words_left <= kBytes;
    if (!text.empty()) text += ' ';
    text += room_for_run && words % 2 == 0 ? run : short_word;
    ++words;
  }
  return text;
}

// The answer: every eighth "teh" fixed, so that no two fixes touch.
std::string fixed_answer(std::string text) {
  std::size_t seen = 0;
  for (std::size_t at = text.find("teh"); at != std::string::npos; at = text.find("teh", at + 3)) {
    if (seen++ % 8 == 0) text.replace(at, 3, "the");
  }
  return text;
}

json::Value chat_answer(const std::string& content) {
  return json::Value{{"choices", json::Value::array({json::Value{
                                     {"finish_reason", "stop"},
                                     {"message", {{"role", "assistant"}, {"content", content}}},
                                 }})}};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double ratios[2] = {0, 0};

constexpr int kScansPerIteration = 50;

void BM_AnswerChecksAgainstScan(benchmark::State& state) {
  const TextKind kind = static_cast<TextKind>(state.range(0));
  const std::string input = kind == TextKind::prose ? prose_text() : adversarial_text();
  const std::string content = fixed_answer(input);
  const json::Value answer = chat_answer(content);
  double scan_s = 0, checks_s = 0;
  for (auto _ : state) {
    // One scan is short beside the checks: the mean of many keeps its figure steady.
    auto start = Clock::now();
    for (int scan = 0; scan < kScansPerIteration; ++scan) {
      std::size_t spaces = static_cast<std::size_t>(std::count(input.begin(), input.end(), ' ')) +
                           static_cast<std::size_t>(std::count(content.begin(), content.end(), ' '));
      benchmark::DoNotOptimize(spaces);
    }
    scan_s += seconds_since(start) / kScansPerIteration;
    start = Clock::now();
    ProofreadOutcome outcome = check_proofreading_answer("v/proof", input, answer);
    checks_s += seconds_since(start);
    benchmark::DoNotOptimize(outcome);
    if (outcome.status != "accepted") {
      state.SkipWithError(("the answer was not accepted: " + outcome.reason).c_str());
      return;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size() + content.size()));
  state.counters["input_bytes"] = static_cast<double>(input.size());
  state.counters["scan_us"] = 1e6 * scan_s / iterations;
  state.counters["checks_ms"] = 1000.0 * checks_s / iterations;
  state.counters["ratio"] = checks_s / scan_s;
  ratios[state.range(0)] = checks_s / scan_s;
}

BENCHMARK(BM_AnswerChecksAgainstScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ratios[0] > 0 && ratios[1] > 0) {
    std::printf("adversarial ratio / prose ratio: %.2f\n", ratios[1] / ratios[0]);
  }
  return 0;
}
