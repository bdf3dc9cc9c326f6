// The Qwen window planner on a real sectioner: when windows end and with which label, the ranges
// and samples they copy, the final-tail search, and invariants over generated span sequences.
#include "recognition/engines/qwen_window.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/test_tones.h"

namespace murmlet {
namespace {

// Source samples carry their own index and gate samples its negation, so every copied sample
// tells where it came from.
void append_indexed(RetainedAudioSectioner& sectioner, std::uint64_t new_end) {
  // A float holds whole numbers exactly up to 16,777,216. The longest stream made here, in the
  // random test, stays near five million samples, so no two indices round to the same value and
  // exact comparison works.
  std::vector<float> source;
  std::vector<float> gate;
  for (std::uint64_t i = sectioner.end; i < new_end; ++i) {
    source.push_back(static_cast<float>(i));
    gate.push_back(-static_cast<float>(i));
  }
  // ASSERT_TRUE returns from this helper only. A refused append is reported, but the calling test
  // goes on with a sectioner that is too short.
  ASSERT_TRUE(append_gate_audio(sectioner, source, gate).has_value());
}

// The limits are set before the audio goes in because the append itself trims the rings. An end of
// 400,000 leaves 352,000 samples and a retained start of 48,000. The audio arrives in one append,
// not in stream-sized chunks.
RetainedAudioSectioner sectioner_with(std::uint64_t target, std::uint64_t end) {
  RetainedAudioSectioner sectioner;
  sectioner.target_window_length = target;
  sectioner.maximum_retained = kMaximumRetainedSamples;
  append_indexed(sectioner, end);
  return sectioner;
}

// Rebuilds the expected audio by joining the window's ranges in order. Ranges [98,400, 124,800)
// and [135,200, 153,200) must give 26,400 + 18,000 samples with nothing of the silence between
// them. A window without ranges must hold no samples.
void expect_samples_follow_ranges(const QwenWindow& window) {
  std::vector<float> source;
  std::vector<float> gate;
  for (auto [start, end] : window.source_sample_ranges) {
    for (std::uint64_t i = start; i < end; ++i) {
      source.push_back(static_cast<float>(i));
      gate.push_back(-static_cast<float>(i));
    }
  }
  EXPECT_EQ(window.source_samples, source);
  EXPECT_EQ(window.gate_samples, gate);
}

TEST(QwenWindowPlan, WaitsWhileSpeechGoesOnAndCutsAtALongPause) {
  RetainedAudioSectioner sectioner = sectioner_with(240'000, 70'000);
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 16'000, 32'000, FinalTail::no).has_value());
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 40'000, 60'000, FinalTail::no).has_value());
  // The pause of 8,000 is shorter than the 24,000 that ends a window, so both spans wait in the
  // same pending window.
  EXPECT_EQ(sectioner.speech_spans, (std::vector<SampleRange>{{16'000, 32'000}, {40'000, 60'000}}));
  // The window starts 1,600 samples of pre-roll before its first span, and the cap is counted from
  // that start, not from the speech: 14,400 + 320,000 = 334,400.
  EXPECT_EQ(qwen_window_start(sectioner, 16'000), 14'400u);
  EXPECT_EQ(qwen_window_hard_cap_position(sectioner, 16'000), 334'400u);

  EXPECT_TRUE(label_window_cut(sectioner, FinalTail::no, SpeechOngoing::yes).empty());
  EXPECT_TRUE(label_window_cut(sectioner, FinalTail::no, SpeechOngoing::no).empty());  // only 10,000 after the span
  // A gap needs 24,000 samples after the last span: 60,000 + 24,000 = 84,000. This append stops
  // one sample short to pin the limit.
  append_indexed(sectioner, 83'999);
  EXPECT_TRUE(label_window_cut(sectioner, FinalTail::no, SpeechOngoing::no).empty());
  append_indexed(sectioner, 84'000);
  // The pause is now long enough, but speech that is still going on holds the gap cut back. The
  // detector registers a span only after it ends, so the quiet since the last span may not be
  // quiet at all.
  EXPECT_TRUE(label_window_cut(sectioner, FinalTail::no, SpeechOngoing::yes).empty());

  std::vector<QwenWindow> windows = label_window_cut(sectioner, FinalTail::no, SpeechOngoing::no);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].boundary, "gap");
  EXPECT_EQ(windows[0].start, 14'400u);
  // The last span's end plus a post-roll of 3,200. The rest of the pause stays out of the window.
  EXPECT_EQ(windows[0].end, 63'200u);
  EXPECT_EQ(windows[0].source_sample_ranges, (std::vector<SampleRange>{{14'400, 63'200}}));
  EXPECT_FALSE(windows[0].recovered_tail);
  expect_samples_follow_ranges(windows[0]);
  // Committed moves to the window's end, not to the stream's end at 84,000, so speech starting in
  // between can still be registered.
  EXPECT_EQ(sectioner.committed, 63'200u);
  EXPECT_TRUE(sectioner.speech_spans.empty());
  EXPECT_TRUE(sectioner.ready_windows.empty());
}

TEST(QwenWindowPlan, CutsLongSilencesOutOfAWindowKeepingAMarginEachSide) {
  struct Case {
    const char* name;
    std::vector<SampleRange> spans;
    std::vector<SampleRange> ranges;
  };
  // A cut keeps 4,800 samples on each side of a silence: 120,000 + 4,800 = 124,800 and 140,000 -
  // 4,800 = 135,200. At 9,600 the two margins meet and nothing is left to remove. The pauses all
  // stay under 24,000, so registering the spans does not end the window early.
  const std::vector<Case> cases = {
      {"a silence of 20,000 is cut", {{100'000, 120'000}, {140'000, 150'000}}, {{98'400, 124'800}, {135'200, 153'200}}},
      {"a silence of exactly 9,600 stays", {{100'000, 120'000}, {129'600, 150'000}}, {{98'400, 153'200}}},
      {"two cuts",
       {{100'000, 110'000}, {130'000, 135'000}, {158'000, 159'000}},
       {{98'400, 114'800}, {125'200, 139'800}, {153'200, 162'200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedAudioSectioner sectioner = sectioner_with(240'000, 200'000);
    for (auto [start, end] : c.spans) ASSERT_TRUE(plan_qwen_window_cut(sectioner, start, end, FinalTail::no));
    // The stream runs at least 41,000 samples past the last span, enough for a gap, yet the final
    // call labels the window "stop".
    std::vector<QwenWindow> windows = label_window_cut(sectioner, FinalTail::yes, SpeechOngoing::no);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].boundary, "stop");
    EXPECT_EQ(windows[0].source_sample_ranges, c.ranges);
    expect_samples_follow_ranges(windows[0]);
  }
}

TEST(QwenWindowPlan, EndsAWindowAtTheHardCapAndKeepsTheRestAsTheNextWindowsStart) {
  RetainedAudioSectioner sectioner = sectioner_with(240'000, 340'000);
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 0, 340'000, FinalTail::no).has_value());
  // Planning alone splits the span at the cap, before a label is asked for. The first 320,000
  // samples become a ready window and the remaining 20,000 stay pending as a span of their own.
  ASSERT_EQ(sectioner.ready_windows.size(), 1u);
  EXPECT_EQ(sectioner.speech_spans, (std::vector<SampleRange>{{320'000, 340'000}}));
  EXPECT_EQ(sectioner.furthest_span_end, 340'000u);

  // The call hands over the window that planning made ready. The remaining span gets none yet:
  // speech goes on, and it is far from both the target and the cap.
  std::vector<QwenWindow> windows = label_window_cut(sectioner, FinalTail::no, SpeechOngoing::yes);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].boundary, "hard_cap");
  EXPECT_EQ(windows[0].start, 0u);
  // A window cut inside speech ends at the cap itself. A post-roll here would take 3,200 samples
  // that belong to the next window.
  EXPECT_EQ(windows[0].end, 320'000u);
  EXPECT_EQ(windows[0].source_sample_ranges, (std::vector<SampleRange>{{0, 320'000}}));
  expect_samples_follow_ranges(windows[0]);
  EXPECT_EQ(sectioner.committed, 320'000u);

  // The next window starts at committed, not a pre-roll before it.
  windows = label_window_cut(sectioner, FinalTail::yes, SpeechOngoing::no);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].boundary, "stop");
  // A pre-roll would put the start at 318,400 and copy 1,600 samples that the first window already
  // holds.
  EXPECT_EQ(windows[0].start, 320'000u);
  EXPECT_EQ(windows[0].end, 340'000u);  // the post-roll stops at the stream's end
}

TEST(QwenWindowPlan, LabelsAHardCapThatTheStreamsEndReachedWithoutANewSpan) {
  // The window starts at 14,400, so its cap lies at 334,400 and the stream has passed it. Speech
  // marked as ongoing rules out a gap, which leaves the cap as the reason to cut.
  RetainedAudioSectioner sectioner = sectioner_with(240'000, 336'000);
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 16'000, 30'000, FinalTail::no));
  std::vector<QwenWindow> windows = label_window_cut(sectioner, FinalTail::no, SpeechOngoing::yes);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].boundary, "hard_cap");
  // The cap decides when to cut, not where: the window still ends at the last span's end plus the
  // post-roll, 30,000 + 3,200.
  EXPECT_EQ(windows[0].end, 33'200u);
}

TEST(QwenWindowPlan, EndsAWindowAtTheTargetOnceThePostRollHasArrived) {
  // Window start 0: the last span end + 3,200 reaches the target of 128,000 at a span end of
  // 124,800, and the stream's end must have reached that point too.
  struct Case {
    const char* name;
    std::uint64_t span_end;
    std::uint64_t stream_end;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"at the target", 124'800, 130'000, true},
      {"at the target as the post-roll arrives", 124'800, 128'000, true},
      {"the post-roll has not arrived", 124'800, 127'999, false},
      {"one sample short of the target", 124'799, 130'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedAudioSectioner sectioner = sectioner_with(128'000, c.stream_end);
    // The start of 1,600 less the pre-roll gives window start 0, so the target of 128,000 is also
    // a stream position.
    ASSERT_TRUE(plan_qwen_window_cut(sectioner, 1'600, c.span_end, FinalTail::no));
    // Speech is marked as ongoing, yet the target cut must still happen. Unlike a gap, it does not
    // wait for the speaker to pause.
    std::vector<QwenWindow> windows = label_window_cut(sectioner, FinalTail::no, SpeechOngoing::yes);
    ASSERT_EQ(windows.size(), c.cut ? 1u : 0u);
    if (!c.cut) continue;
    EXPECT_EQ(windows[0].boundary, "target");
    EXPECT_EQ(windows[0].start, 0u);
    EXPECT_EQ(windows[0].end, 128'000u);
  }
}

TEST(QwenWindowPlan, EmitsAGapWindowWhenASpanArrivesAfterALongPause) {
  RetainedAudioSectioner sectioner = sectioner_with(240'000, 100'000);
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 10'000, 20'000, FinalTail::no));
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 44'000, 50'000, FinalTail::no));  // 24,000 after the last span
  // The new span starts exactly 24,000 after the last one, so planning itself closes the old
  // window before it stores the span. Otherwise both would share one window.
  ASSERT_EQ(sectioner.ready_windows.size(), 1u);
  EXPECT_EQ(sectioner.ready_windows[0].boundary, "gap");
  EXPECT_EQ(sectioner.ready_windows[0].end, 23'200u);
  EXPECT_EQ(sectioner.speech_spans, (std::vector<SampleRange>{{44'000, 50'000}}));
  // A final span never ends the window before it.
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 90'000, 95'000, FinalTail::yes));
  // The final span starts 40,000 after the last one, well over the gap limit, and still joins the
  // pending window.
  EXPECT_EQ(sectioner.speech_spans.size(), 2u);
  EXPECT_TRUE(sectioner.recovered_tail);
  std::vector<QwenWindow> windows = label_window_cut(sectioner, FinalTail::yes, SpeechOngoing::no);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].boundary, "gap");
  EXPECT_EQ(windows[1].boundary, "stop");
  EXPECT_TRUE(windows[1].recovered_tail);
  // The flag moves to the window that holds the recovered span and is then cleared, so it cannot
  // mark a later window.
  EXPECT_FALSE(sectioner.recovered_tail);
}

TEST(QwenWindowPlan, ClampsSpansToCommittedAndTheEndAndMergesOverlaps) {
  RetainedAudioSectioner sectioner = sectioner_with(240'000, 50'000);
  // Committed audio already belongs to a window. The first span is therefore cut to [12,000,
  // 20,000), the second extends it to 25,000, and the fourth has nothing left after clamping and
  // is dropped.
  sectioner.committed = 12'000;
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 10'000, 20'000, FinalTail::no));
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 18'000, 25'000, FinalTail::no));
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 40'000, 90'000, FinalTail::no));
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 5'000, 11'000, FinalTail::no));  // wholly before committed
  EXPECT_EQ(sectioner.speech_spans, (std::vector<SampleRange>{{12'000, 25'000}, {40'000, 50'000}}));
  // The furthest end is the clamped one, not the 90,000 asked for. The final-tail search starts
  // there, so it must not lie past the audio that has arrived.
  EXPECT_EQ(sectioner.furthest_span_end, 50'000u);
  // The pre-roll would reach back to 10,400, but the start may not go before committed.
  EXPECT_EQ(qwen_window_start(sectioner, 12'000), 12'000u);
}

TEST(QwenWindowPlan, RefusesASpanBeforeTheRetainedAudioAndChangesNothing) {
  RetainedAudioSectioner sectioner = sectioner_with(240'000, 400'000);  // retained start 48,000
  ASSERT_EQ(sectioner.retained_start, 48'000u);
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 60'000, 70'000, FinalTail::no));
  const RetainedAudioSectioner before = sectioner;
  // The start lies one sample before the retained audio. If accepted, this span would merge with
  // [60,000, 70,000) and set the recovered flag, so the refusal has to come before any of that
  // state changes.
  Result<void> refused = plan_qwen_window_cut(sectioner, 47'999, 80'000, FinalTail::yes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Qwen detector exceeded retained audio.");
  EXPECT_EQ(sectioner.speech_spans, before.speech_spans);
  EXPECT_EQ(sectioner.furthest_span_end, before.furthest_span_end);
  EXPECT_EQ(sectioner.committed, before.committed);
  EXPECT_FALSE(sectioner.recovered_tail);
  EXPECT_TRUE(sectioner.ready_windows.empty());
}

TEST(QwenWindowPlan, HandsOverNothingWithoutSpansAndEmitsNothingWithoutThem) {
  RetainedAudioSectioner sectioner = sectioner_with(240'000, 100'000);
  emit_qwen_window(sectioner, "gap", 50'000);
  EXPECT_TRUE(sectioner.ready_windows.empty());
  EXPECT_TRUE(label_window_cut(sectioner, FinalTail::yes, SpeechOngoing::no).empty());
  // Without spans even the final call leaves committed alone: silence is neither handed over nor
  // marked as used.
  EXPECT_EQ(sectioner.committed, 0u);
}

// One append of more than the rings hold can trim them past a pending window: its start is then
// the retained start, past its end, so it holds no range and no samples, and the spans go.
TEST(QwenWindowPlan, MakesAnEmptyWindowWhenOneAppendTrimmedPastItsSpans) {
  RetainedAudioSectioner sectioner = sectioner_with(240'000, 40'000);
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 16'000, 30'000, FinalTail::no));
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 39'000, 40'000, FinalTail::no));
  append_indexed(sectioner, 400'000);  // retained start 48,000
  std::vector<QwenWindow> windows = label_window_cut(sectioner, FinalTail::no, SpeechOngoing::yes);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].boundary, "hard_cap");
  // The pre-roll start of 14,400 is raised to the oldest sample still held, while the end stays at
  // 40,000 + 3,200. Start is then greater than end, so their difference must not be taken as a
  // length.
  EXPECT_EQ(windows[0].start, 48'000u);
  EXPECT_EQ(windows[0].end, 43'200u);
  EXPECT_TRUE(windows[0].source_sample_ranges.empty());
  EXPECT_TRUE(windows[0].source_samples.empty());
  EXPECT_TRUE(windows[0].gate_samples.empty());
  // Committed follows the window's end even though that lies before the retained start. Code that
  // reads audio from committed on has to respect both positions.
  EXPECT_EQ(sectioner.committed, 43'200u);
  EXPECT_TRUE(sectioner.speech_spans.empty());
}

TEST(FinalTail, FindsARunOfAtLeast1600VoicedSamples) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::optional<SampleRange> span;
  };
  // The search judges chunks of 512 samples. 3,072 is six chunks, so the voice starts on a chunk
  // border and the expected span can be exact.
  std::vector<float> silence_then_voice(3'072, 0.0f);
  std::vector<float> voice = sine(2'000, 1000.0, 0.1);
  silence_then_voice.insert(silence_then_voice.end(), voice.begin(), voice.end());
  std::vector<float> two_short_runs = sine(1'024, 1000.0, 0.1);
  // One silent chunk separates the runs. Together they hold 2,048 voiced samples, more than 1,600,
  // but the length is counted for each run alone.
  two_short_runs.resize(1'536, 0.0f);
  std::vector<float> second = sine(1'024, 1000.0, 0.1);
  two_short_runs.insert(two_short_runs.end(), second.begin(), second.end());
  const std::vector<Case> cases = {
      {"an empty tail", {}, std::nullopt},
      {"1,599 voiced samples", sine(1'599, 1000.0, 0.1), std::nullopt},
      {"2,000 voiced samples, the last chunk judged on [1,488, 2,000)", sine(2'000, 1000.0, 0.1),
       SampleRange{0, 2'000}},
      {"1,600 voiced samples", sine(1'600, 1000.0, 0.1), SampleRange{0, 1'600}},
      {"silence then 2,000 voiced samples", silence_then_voice, SampleRange{3'072, 5'072}},
      {"two voiced runs of 1,024 each", two_short_runs, std::nullopt},
      {"digital silence", std::vector<float>(4'000, 0.0f), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<SampleRange>> found = find_speech_span(c.samples, nullptr);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.span);
  }
}

TEST(FinalTail, ConfirmsTheSpanInTheSourceAndRefusesMisalignedTails) {
  const std::vector<float> voiced = sine(4'000, 1000.0, 0.1);
  const std::vector<float> silent(4'000, 0.0f);
  // Without a second buffer the first decides alone. With both, speech must be found in both, and
  // the silent cases below show that either one can veto the span.
  EXPECT_EQ(align_final_tail(voiced, std::nullopt, nullptr).value(), (SampleRange{0, 4'000}));
  EXPECT_EQ(align_final_tail(voiced, std::span<const float>(voiced), nullptr).value(), (SampleRange{0, 4'000}));
  EXPECT_EQ(align_final_tail(voiced, std::span<const float>(silent), nullptr).value(), std::nullopt);
  EXPECT_EQ(align_final_tail(silent, std::span<const float>(voiced), nullptr).value(), std::nullopt);
  // One missing sample is enough for a refusal, because a span found in one buffer must mean the
  // same positions in the other.
  Result<std::optional<SampleRange>> misaligned =
      align_final_tail(voiced, std::span<const float>(voiced).first(3'999), nullptr);
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error().message, "Final-tail source and gate samples are misaligned.");
  // A flag set beforehand gives an error, not an empty result, so the caller can tell a cancelled
  // search from a tail without speech.
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(align_final_tail(voiced, std::nullopt, &cancelled).error().message, "Transcription cancelled.");
}

TEST(FinalTail, RegistersSpeechAfterTheLastSpanAsARecoveredStopWindow) {
  // Voice at [1,000, 4,000), registered as a span, and at [15,264, 18,336), which the detector
  // missed: 11,264 and 14,336 samples into the tail that starts at the furthest span end.
  std::vector<float> audio(20'000, 0.0f);
  std::vector<float> head_voice = sine(3'000, 1000.0, 0.1);
  std::copy(head_voice.begin(), head_voice.end(), audio.begin() + 1'000);
  std::vector<float> tail_voice = sine(3'072, 1000.0, 0.1);
  // Counted from the tail's start at 4,000, the voice covers chunks 22 to 27 of 512 samples, so
  // the search can return its exact borders.
  std::copy(tail_voice.begin(), tail_voice.end(), audio.begin() + 15'264);
  RetainedAudioSectioner sectioner;
  sectioner.target_window_length = 240'000;
  sectioner.maximum_retained = kMaximumRetainedSamples;
  ASSERT_TRUE(append_gate_audio(sectioner, audio, audio));
  ASSERT_TRUE(plan_qwen_window_cut(sectioner, 1'000, 4'000, FinalTail::no));

  // A source whose filter removed the tail's speech does not confirm it.
  RetainedAudioSectioner unconfirmed = sectioner;
  // Only the source ring is silenced. The gate ring keeps the voice, so the search finds speech
  // there that the source does not confirm.
  std::fill(unconfirmed.source_ring.begin(), unconfirmed.source_ring.end(), 0.0f);
  ASSERT_TRUE(register_final_tail(unconfirmed, KeepSource::yes, nullptr));
  EXPECT_EQ(unconfirmed.speech_spans, (std::vector<SampleRange>{{1'000, 4'000}}));
  RetainedAudioSectioner gate_only = unconfirmed;
  // The same silenced source no longer matters when it is not kept: the gate's finding alone
  // registers the span.
  ASSERT_TRUE(register_final_tail(gate_only, KeepSource::no, nullptr));
  EXPECT_EQ(gate_only.speech_spans.size(), 2u);

  ASSERT_TRUE(register_final_tail(sectioner, KeepSource::yes, nullptr));
  EXPECT_EQ(sectioner.speech_spans, (std::vector<SampleRange>{{1'000, 4'000}, {15'264, 18'336}}));
  EXPECT_TRUE(sectioner.recovered_tail);
  std::vector<QwenWindow> windows = label_window_cut(sectioner, FinalTail::yes, SpeechOngoing::no);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].boundary, "stop");
  EXPECT_TRUE(windows[0].recovered_tail);
  // The silence of 11,264 between the spans exceeds 9,600 and is cut to its margins, 4,000 + 4,800
  // and 15,264 - 4,800. The pre-roll stops at 0 and the post-roll at the stream's end, 20,000.
  EXPECT_EQ(windows[0].source_sample_ranges, (std::vector<SampleRange>{{0, 8'800}, {10'464, 20'000}}));
  EXPECT_EQ(windows[0].source_samples.size(), 8'800u + 9'536u);

  // Nothing after the last window: the tail is empty.
  ASSERT_TRUE(register_final_tail(sectioner, KeepSource::yes, nullptr));
  EXPECT_TRUE(sectioner.speech_spans.empty());
}

// Random speech spans, appends and label calls, as a detector and a stream make them: audio
// arrives in chunks of at most a second, the stream asks for windows after every chunk, and a
// span is registered once its end has arrived.
TEST(QwenWindowPlan, WindowsNeverOverlapStayInsideTheCapAndCoverEverySpan) {
  std::set<std::string> boundaries_seen;
  bool refusal_seen = false;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto between = [&](std::uint64_t low, std::uint64_t high) {
      // The engine gives the same numbers on each platform, but the standard leaves the
      // distribution's method open. Another standard library may generate other streams from these
      // seeds, which matters for the two checks at the end.
      return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    RetainedAudioSectioner sectioner;
    sectioner.target_window_length = seed % 2 ? 128'000 : 240'000;
    sectioner.maximum_retained = kMaximumRetainedSamples;
    std::vector<SampleRange> registered;
    std::vector<QwenWindow> windows;
    auto take = [&](std::vector<QwenWindow> handed) {
      for (QwenWindow& window : handed) {
        // Checked as each window is handed over, before another append can move the retained
        // start.
        EXPECT_GE(window.start, sectioner.retained_start);
        windows.push_back(std::move(window));
      }
    };
    std::uint64_t cursor = 0;
    for (int step = 0; step < 40; ++step) {
      std::uint64_t start = cursor + between(0, 40'000);
      // Now and then a span may be longer than the 352,000 samples the rings hold, so that its
      // start can be gone by the time it is registered.
      std::uint64_t end = start + between(1, step % 7 == 0 ? 400'000 : 30'000);
      std::uint64_t arrived = end + between(0, 5'000);
      while (sectioner.end < arrived) {
        append_indexed(sectioner, std::min(arrived, sectioner.end + between(1, 16'000)));
        take(label_window_cut(sectioner, FinalTail::no, between(0, 1) ? SpeechOngoing::yes : SpeechOngoing::no));
      }
      // Taken before planning, which can itself emit a window and move committed.
      std::uint64_t clamped_start = std::max(start, sectioner.committed);
      Result<void> planned = plan_qwen_window_cut(sectioner, start, end, FinalTail::no);
      if (planned) {
        registered.emplace_back(clamped_start, std::min(end, sectioner.end));
      } else {
        // A refusal is accepted only if the span, after clamping to committed, really begins
        // before the retained audio.
        EXPECT_LT(clamped_start, sectioner.retained_start);
        refusal_seen = true;
      }
      take(label_window_cut(sectioner, FinalTail::no, between(0, 1) ? SpeechOngoing::yes : SpeechOngoing::no));
      cursor = end;
    }
    take(label_window_cut(sectioner, FinalTail::yes, SpeechOngoing::no));
    EXPECT_TRUE(sectioner.speech_spans.empty());

    for (std::size_t i = 0; i < windows.size(); ++i) {
      const QwenWindow& window = windows[i];
      boundaries_seen.insert(window.boundary);
      EXPECT_LT(window.start, window.end);
      // The bound includes the post-roll because a window whose last span ends just before the cap
      // may run past it by that much.
      EXPECT_LE(window.end - window.start, kQwenWindowHardCapSamples + kQwenWindowPostRollSamples);
      if (i > 0) {
        EXPECT_GE(window.start, windows[i - 1].end);
      }
      expect_samples_follow_ranges(window);
    }
    for (auto [start, end] : registered) {
      // A window's post-roll can commit audio beyond a short span that is registered later.
      // Clamping leaves nothing of that span, so there is nothing to cover.
      if (start >= end) continue;
      // Walks the windows in order and moves the covered position on. For a span [0, 340,000)
      // split at the cap, the first window takes it to 320,000 and the next to 340,000. A hole
      // between windows would stop it short of the end.
      std::uint64_t covered = start;
      for (const QwenWindow& window : windows) {
        if (window.start <= covered && window.end > covered) covered = std::min(end, window.end);
      }
      EXPECT_EQ(covered, end) << "span " << start << ".." << end;
    }
  }
  // The generated streams reach every way a window ends, and a span too old for the rings.
  EXPECT_EQ(boundaries_seen, (std::set<std::string>{"gap", "hard_cap", "stop", "target"}));
  EXPECT_TRUE(refusal_seen);
}

}  // namespace
}  // namespace murmlet
