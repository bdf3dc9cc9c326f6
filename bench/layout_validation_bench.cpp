// The layout validator on the largest source it takes (4,096 words within 12,000 bytes) and a
// laid-out answer of it (capitals after sentence ends, every other sentence on a line of its own,
// spoken bullets turned into list lines), against layout_words of both texts alone in the same
// run. Both word alignments are n x m; the ratio shows what they cost over reading the words, and
// validate_ms must stay far inside the 12 seconds of a layout run.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>

#include "layout/layout_validation.h"
#include "text_runtime/local_text_server.h"

namespace {

using namespace murmlet;
using namespace murmlet::layout;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWords = 4096;

// Eight words a sentence, short ones, so that 4,096 words fit in 12,000 bytes; every fourth
// sentence carries a spoken bullet that the answer turns into a list line.
struct Texts {
  std::string source;
  std::string answer;
};

Texts generated_texts() {
  const char* const sentences[] = {"we go to a b, i c d", "so i a e f g h j", "do as i say, or g h j",
                                   "no k bullet point m n p q"};
  Texts texts;
  std::size_t words = 0;
  for (std::size_t k = 0; words < kWords; ++k) {
    std::string sentence = sentences[k % std::size(sentences)];
    std::size_t count = 1;
    for (char c : sentence) count += c == ' ' ? 1 : 0;
    if (words + count > kWords) break;
    words += count;
    std::string laid_out = sentence;
    laid_out[0] = static_cast<char>(laid_out[0] - 'a' + 'A');
    if (const std::size_t cue = laid_out.find(" bullet point "); cue != std::string::npos) {
      laid_out.replace(cue, 14, ":\n- ");
    }
    if (!texts.source.empty()) {
      texts.source += " ";
      texts.answer += k % 2 == 0 ? "\n" : " ";
    }
    texts.source += sentence + ".";
    texts.answer += laid_out + ".";
  }
  // The last sentence fills the count with single letters.
  while (words < kWords) {
    texts.source += " x.";
    texts.answer += " X.";
    ++words;
  }
  return texts;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_ValidateLayoutAgainstWordReading(benchmark::State& state) {
  const Texts texts = generated_texts();
  const LocalJobControl job;
  double words_s = 0, validate_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto source_words = layout_words(texts.source);
    auto answer_words = layout_words(texts.answer);
    words_s += seconds_since(start);
    benchmark::DoNotOptimize(source_words);
    benchmark::DoNotOptimize(answer_words);
    if (!source_words || source_words->size() != kWords) {
      state.SkipWithError("the source does not hold 4,096 words");
      break;
    }
    start = Clock::now();
    auto refused = validate_layout_output(texts.source, texts.answer, job);
    validate_s += seconds_since(start);
    benchmark::DoNotOptimize(refused);
    if (refused) {
      state.SkipWithError(("the laid-out answer was refused: " + *refused).c_str());
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["source_bytes"] = static_cast<double>(texts.source.size());
  state.counters["answer_bytes"] = static_cast<double>(texts.answer.size());
  state.counters["words_ms"] = 1000.0 * words_s / iterations;
  state.counters["validate_ms"] = 1000.0 * validate_s / iterations;
  state.counters["ratio"] = validate_s / words_s;
}

BENCHMARK(BM_ValidateLayoutAgainstWordReading)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
