// assign_speaker_turns over a long meeting's segments and the worker's turns, against sorting the
// same segments by start alone in the same run: the walk finds each segment's turns by binary
// search, so the ratio stays small and grows little when the meeting doubles.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "meetings/speaker_labels.h"

namespace {

using namespace murmlet;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `count` segments of 1 to 4 s over the meeting, in a shuffled order as two merged tracks give them.
std::vector<Segment> meeting_segments(std::size_t count, double meeting_seconds) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> length(1.0f, 4.0f);
  std::vector<Segment> segments;
  segments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = static_cast<float>(meeting_seconds * static_cast<double>(i) / static_cast<double>(count));
    segments.push_back(
        Segment{.id = i, .start_seconds = start, .end_seconds = start + length(random), .text = "words"});
  }
  std::shuffle(segments.begin(), segments.end(), random);
  return segments;
}

// `count` turns of four voices over the meeting, ordered as the worker writes them, with gaps
// and overlaps.
std::vector<SpeakerTurn> worker_turns(std::size_t count, double meeting_seconds) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> length(0.5, 9.0);
  std::vector<SpeakerTurn> turns;
  turns.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double start = meeting_seconds * static_cast<double>(i) / static_cast<double>(count);
    turns.push_back({.start_seconds = start,
                     .end_seconds = start + length(random),
                     .speaker = static_cast<std::uint32_t>(random() % 4)});
  }
  return turns;
}

void BM_AssignSpeakerTurnsAgainstSortingAlone(benchmark::State& state) {
  const auto segments_count = static_cast<std::size_t>(state.range(0));
  const std::size_t turns_count = segments_count / 4;
  const double meeting_seconds = 2.0 * static_cast<double>(segments_count);
  const std::vector<Segment> segments = meeting_segments(segments_count, meeting_seconds);
  const std::vector<SpeakerTurn> turns = worker_turns(turns_count, meeting_seconds);
  double sort_s = 0, assign_s = 0;
  std::size_t labelled = 0;
  for (auto _ : state) {
    std::vector<Segment> sorted = segments;
    auto start = Clock::now();
    sort_segments_by_start(sorted);
    sort_s += seconds_since(start);
    benchmark::DoNotOptimize(sorted.data());

    RecognitionResult track{.text = "words", .segments = segments};
    start = Clock::now();
    assign_speaker_turns(track, turns, SpeakerLabelMode::SystemSide);
    assign_s += seconds_since(start);
    benchmark::DoNotOptimize(track.segments.data());
    labelled = static_cast<std::size_t>(std::count_if(track.segments.begin(), track.segments.end(),
                                                      [](const Segment& s) { return s.speaker.has_value(); }));
  }
  if (labelled != segments_count) state.SkipWithError("a segment was left without a speaker");
  const double iterations = static_cast<double>(state.iterations());
  state.counters["segments"] = static_cast<double>(segments_count);
  state.counters["turns"] = static_cast<double>(turns_count);
  state.counters["sort_ms"] = 1000.0 * sort_s / iterations;
  state.counters["assign_ms"] = 1000.0 * assign_s / iterations;
  state.counters["ratio"] = assign_s / sort_s;
}
BENCHMARK(BM_AssignSpeakerTurnsAgainstSortingAlone)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
