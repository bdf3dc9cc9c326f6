// The cross-language filter as a stream runs it, once after every window of a one-hour meeting
// (240 windows of 15 s), against one pass over the same 240 windows, measured in the same run:
// the ratio is the price of re-examining every window each time. And the Qwen3-ASR output parser
// on a completion of 512 repeated tokens, against ICU's full lower-casing of the same text in one
// call, the least that comparing its words needs.
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <vector>

#include "base/text_unicode.h"
#include "recognition/engines/qwen_guard.h"
#include "recognition/engines/sherpa.h"

namespace {

using namespace murmlet;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr std::size_t kWindows = 240;

// Fifteen seconds of speech is about 40 words; every tenth window is a short Spanish aside and
// every twentieth a cough.
std::vector<WindowTranscript> meeting_windows() {
  std::vector<WindowTranscript> transcripts;
  std::string sentence;
  for (int i = 0; i < 5; ++i) sentence += "so the next item on the agenda is the budget ";
  for (std::size_t id = 0; id < kWindows; ++id) {
    if (id % 20 == 19) {
      push_window_transcript(transcripts, id, "(cough)", std::nullopt, "English");
    } else if (id % 10 == 9) {
      push_window_transcript(transcripts, id, "Hola amigos", std::nullopt, "Spanish");
    } else {
      push_window_transcript(transcripts, id, sentence, std::nullopt, "English");
    }
  }
  return transcripts;
}

SegmentMap meeting_segments(const std::vector<WindowTranscript>& transcripts) {
  SegmentMap segments;
  for (const WindowTranscript& transcript : transcripts) {
    segments[transcript.window_id] = Segment{.id = transcript.window_id, .text = transcript.text};
  }
  return segments;
}

void BM_FilterAfterEveryWindowAgainstOnePass(benchmark::State& state) {
  const std::vector<WindowTranscript> all = meeting_windows();
  double every_window_seconds = 0;
  double one_pass_seconds = 0;
  for (auto _ : state) {
    SegmentMap segments = meeting_segments(all);
    std::optional<std::string> original;
    auto start = std::chrono::steady_clock::now();
    std::vector<WindowTranscript> growing;
    for (const WindowTranscript& transcript : all) {
      growing.push_back(transcript);
      benchmark::DoNotOptimize(filter_cross_language_windows(growing, segments, original));
    }
    every_window_seconds += seconds_since(start);

    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(filter_cross_language_windows(all, segments, original));
    one_pass_seconds += seconds_since(start);
    if (segments.at(9).text != "") return state.SkipWithError("The Spanish aside was not blanked.");
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["every_window_ms"] = every_window_seconds / iterations * 1e3;
  state.counters["one_pass_ms"] = one_pass_seconds / iterations * 1e3;
  state.counters["every_window_per_one_pass"] = every_window_seconds / one_pass_seconds;
}
BENCHMARK(BM_FilterAfterEveryWindowAgainstOnePass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ParserOn512RepeatedTokensAgainstOneLowerCasing(benchmark::State& state) {
  SpeechCompletion completion;
  completion.text = "language English<asr_text>";
  for (int i = 0; i < 512; ++i) completion.text += "thank you ";
  completion.completion_tokens = 512;
  completion.finish_reason = "length";
  constexpr int kRepeats = 200;
  double parse_seconds = 0;
  double lowercase_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRepeats; ++r) {
      Qwen3ParsedOutput parsed = parse_qwen3_asr_output(completion, 20.0);
      if (parsed.guard.action != "drop") return state.SkipWithError("The loop was not dropped.");
      benchmark::DoNotOptimize(parsed.guard.repeated_words);
    }
    parse_seconds += seconds_since(start);

    start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRepeats; ++r) {
      std::string lowered = unicode_lowercase(completion.text);
      benchmark::DoNotOptimize(lowered.data());
    }
    lowercase_seconds += seconds_since(start);
  }
  const double calls = static_cast<double>(state.iterations()) * kRepeats;
  state.counters["parse_us"] = parse_seconds / calls * 1e6;
  state.counters["lowercase_us"] = lowercase_seconds / calls * 1e6;
  state.counters["parse_per_lowercase"] = parse_seconds / lowercase_seconds;
}
BENCHMARK(BM_ParserOn512RepeatedTokensAgainstOneLowerCasing)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
