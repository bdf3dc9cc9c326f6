/*
 * Groups speech spans into windows and copies their audio out of the sectioner's rings.
 * plan_qwen_window_cut adds spans and closes the windows they complete, label_window_cut closes
 * the open one by the stream's progress and hands over the ready ones, and both cut through
 * emit_qwen_window. All share the RetainedAudioSectioner, whose positions count samples from the
 * stream's start, not from the ring's. At the end of a stream, register_final_tail has to run
 * before the last label_window_cut, or the speech it finds stays in an open window.
 */
#include "recognition/engines/qwen_window.h"

#include <algorithm>
#include <string>
#include <utility>

namespace murmlet {
namespace {

constexpr std::string_view kExceededRetainedAudio = "Qwen detector exceeded retained audio.";

std::uint64_t first_span_start_or(const RetainedAudioSectioner& sectioner, std::uint64_t fallback) {
  return sectioner.speech_spans.empty() ? fallback : sectioner.speech_spans.front().first;
}

// Appends ring positions [start, end) of `ring`; a range the rings no longer hold is skipped, so
// that an emit never reads outside them.
void append_ring_range(std::vector<float>& out, const std::deque<float>& ring, std::uint64_t retained_start,
                       SampleRange range) {
  // Clamping both ends to the held range also covers an empty ring, from which nothing is
  // appended.
  std::uint64_t ring_end = retained_start + ring.size();
  std::uint64_t start = std::clamp(range.first, retained_start, ring_end);
  std::uint64_t end = std::clamp(range.second, start, ring_end);
  auto first = ring.begin() + static_cast<std::ptrdiff_t>(start - retained_start);
  out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(end - start));
}

}  // namespace

std::uint64_t qwen_window_start(const RetainedAudioSectioner& sectioner, std::uint64_t first_span_start) {
  // The comparison keeps the unsigned subtraction from wrapping near the stream's start. A span at
  // 50,000 gives 48,400, or 49,000 if audio up to there is already committed.
  std::uint64_t pre_rolled =
      first_span_start > kQwenWindowPreRollSamples ? first_span_start - kQwenWindowPreRollSamples : 0;
  return std::max({pre_rolled, sectioner.committed, sectioner.retained_start});
}

std::uint64_t qwen_window_hard_cap_position(const RetainedAudioSectioner& sectioner, std::uint64_t first_span_start) {
  return qwen_window_start(sectioner, first_span_start) + kQwenWindowHardCapSamples;
}

// On a fresh sectioner holding enough audio, the span [10,000, 700,000) starts a window at 8,400
// with its cap at 328,400. That window is emitted, the next runs from 328,400 to 648,400, and
// [648,400, 700,000) stays as the open window's span.
Result<void> plan_qwen_window_cut(RetainedAudioSectioner& sectioner, std::uint64_t start, std::uint64_t end,
                                  FinalTail final_tail) {
  std::uint64_t s = std::max(start, sectioner.committed);
  std::uint64_t e = std::min(end, sectioner.end);
  if (s >= e) return ok();
  if (s < sectioner.retained_start) return fail(std::string(kExceededRetainedAudio));
  // Kept apart from speech_spans, which every emit clears: register_final_tail starts its search
  // here.
  sectioner.furthest_span_end = std::max(sectioner.furthest_span_end, e);

  // A final tail skips the gap test and joins the open window however long the pause before it,
  // unless the hard cap intervenes.
  if (final_tail == FinalTail::no && !sectioner.speech_spans.empty()) {
    std::uint64_t last_end = sectioner.speech_spans.back().second;
    if (s >= last_end && s - last_end >= kQwenWindowGapSamples) {
      emit_qwen_window(sectioner, "gap", std::nullopt);
      s = std::max(s, sectioner.committed);
    }
  }

  while (s < e) {
    std::uint64_t hard_cap = qwen_window_hard_cap_position(sectioner, first_span_start_or(sectioner, s));
    // The open window's cap may lie before this span. Emitting clears the spans, so the new cap is
    // computed from s and lies beyond it, which guarantees that the outer loop advances.
    while (s >= hard_cap && !sectioner.speech_spans.empty()) {
      emit_qwen_window(sectioner, "hard_cap", hard_cap);
      hard_cap = qwen_window_hard_cap_position(sectioner, first_span_start_or(sectioner, s));
    }
    std::uint64_t piece_end = std::min(hard_cap, e);
    // Touching or overlapping spans are merged, which keeps the list sorted and disjoint as
    // emit_qwen_window needs it.
    if (!sectioner.speech_spans.empty() && sectioner.speech_spans.back().second >= s) {
      SampleRange& last = sectioner.speech_spans.back();
      last.second = std::max(last.second, piece_end);
    } else {
      sectioner.speech_spans.emplace_back(s, piece_end);
    }
    // Set before the emit below, so that the window cut there carries the flag; the emit resets it
    // for the next one.
    if (final_tail == FinalTail::yes) sectioner.recovered_tail = true;
    if (hard_cap <= e) emit_qwen_window(sectioner, "hard_cap", hard_cap);
    s = piece_end;
    if (hard_cap >= e) break;
  }
  return ok();
}

std::vector<QwenWindow> label_window_cut(RetainedAudioSectioner& sectioner, FinalTail final_tail,
                                         SpeechOngoing speech_ongoing) {
  if (!sectioner.speech_spans.empty()) {
    std::uint64_t window_start = qwen_window_start(sectioner, sectioner.speech_spans.front().first);
    std::uint64_t last_end = sectioner.speech_spans.back().second;
    std::optional<std::string_view> label;
    if (final_tail == FinalTail::yes) {
      // The end of the stream takes precedence over the other labels and closes the window
      // whatever its length.
      label = "stop";
    } else if (sectioner.end >= window_start + kQwenWindowHardCapSamples) {
      label = "hard_cap";
    } else if (speech_ongoing == SpeechOngoing::yes || sectioner.end < last_end + kQwenWindowGapSamples) {
      // The target counts the post-roll and waits until that audio has arrived: with a window
      // start of 0, a last span end of 157,000 and a target of 160,000, the cut comes once the
      // stream reaches 160,200.
      std::uint64_t target_end = last_end + kQwenWindowPostRollSamples;
      if (target_end - window_start >= sectioner.target_window_length && sectioner.end >= target_end) {
        label = "target";
      }
    } else {
      label = "gap";
    }
    if (label) emit_qwen_window(sectioner, *label, std::nullopt);
  }
  // Includes windows that plan_qwen_window_cut emitted earlier, and empties the list so that none
  // is handed over twice.
  return std::exchange(sectioner.ready_windows, {});
}

void emit_qwen_window(RetainedAudioSectioner& sectioner, std::string_view label,
                      std::optional<std::uint64_t> forced_end) {
  const std::vector<SampleRange>& spans = sectioner.speech_spans;
  if (spans.empty()) return;
  std::uint64_t start = qwen_window_start(sectioner, spans.front().first);
  // The earliest limit wins: the forced end or the cap, the audio received so far, and the last
  // span plus its post-roll.
  std::uint64_t end = std::min(forced_end.value_or(start + kQwenWindowHardCapSamples),
                               std::min(sectioner.end, spans.back().second + kQwenWindowPostRollSamples));

  QwenWindow window;
  std::uint64_t range_start = start;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    const SampleRange& previous = spans[i - 1];
    const SampleRange& next = spans[i];
    // The threshold is twice the margin, so the two margins never overlap. Spans [10,000, 20,000)
    // and [40,000, 60,000) give the ranges [8,400, 24,800) and [35,200, 63,200): 44,400 samples,
    // although start and end lie 54,800 apart.
    if (next.first > previous.second && next.first - previous.second > kQwenWindowInnerGapSamples) {
      window.source_sample_ranges.emplace_back(range_start, previous.second + kQwenWindowInnerMarginSamples);
      range_start = next.first - kQwenWindowInnerMarginSamples;
    }
  }
  if (range_start < end) window.source_sample_ranges.emplace_back(range_start, end);

  for (const SampleRange& range : window.source_sample_ranges) {
    // Both copies use the same ranges, which keeps source and gate samples aligned when both rings
    // hold them.
    append_ring_range(window.source_samples, sectioner.source_ring, sectioner.retained_start, range);
    append_ring_range(window.gate_samples, sectioner.gate_ring, sectioner.retained_start, range);
  }
  window.boundary = std::string(label);
  window.start = start;
  window.end = end;
  window.recovered_tail = sectioner.recovered_tail;
  sectioner.ready_windows.push_back(std::move(window));

  // Later windows start no earlier than this end, so no audio is put into two of them.
  sectioner.committed = end;
  sectioner.speech_spans.clear();
  sectioner.recovered_tail = false;
}

Result<std::optional<SampleRange>> find_speech_span(std::span<const float> samples,
                                                    const std::atomic<bool>* cancel_flag) {
  std::optional<SampleRange> span;
  std::uint64_t run = 0;
  for (std::size_t offset = 0; offset < samples.size();) {
    std::size_t n = std::min(kSpeechGateFrameSamples, samples.size() - offset);
    // A short last chunk is judged on a full frame that overlaps the previous chunk.
    std::span<const float> judged = n < kSpeechGateFrameSamples && samples.size() >= kSpeechGateFrameSamples
                                        ? samples.last(kSpeechGateFrameSamples)
                                        : samples.subspan(offset, n);
    SpeechGateStats stats = MURMLET_TRY(evaluate_speech_gate(judged, cancel_flag));
    bool voiced = stats.positive_samples > 0;
    // The run must reach the minimum together with this chunk: three full chunks give 1,536, too
    // few, and the fourth gives 2,048. The span then starts where the run began, and later long
    // runs only move its end, taking in the silence between.
    if (voiced && run + n >= kFinalTailMinimumRunSamples) {
      if (!span) span = SampleRange{offset - run, 0};
      span->second = offset + n;
    }
    // Only the new samples count, even if the chunk was judged on an overlapping frame: 1,700
    // voiced samples end with a chunk of 164 and a run of 1,700.
    run = voiced ? run + n : 0;
    offset += n;
  }
  return span;
}

Result<std::optional<SampleRange>> align_final_tail(std::span<const float> gate_tail,
                                                    std::optional<std::span<const float>> source_tail,
                                                    const std::atomic<bool>* cancel_flag) {
  if (source_tail && source_tail->size() != gate_tail.size()) {
    return fail("Final-tail source and gate samples are misaligned.");
  }
  std::optional<SampleRange> span = MURMLET_TRY(find_speech_span(gate_tail, cancel_flag));
  if (!span) return std::nullopt;
  if (source_tail) {
    // Only the part found in the gate audio is checked. The confirmed offsets are relative to that
    // part, so the gate's own span is what gets returned.
    std::span<const float> voiced = source_tail->subspan(span->first, span->second - span->first);
    std::optional<SampleRange> confirmed = MURMLET_TRY(find_speech_span(voiced, cancel_flag));
    if (!confirmed) return std::nullopt;
  }
  return span;
}

Result<void> register_final_tail(RetainedAudioSectioner& sectioner, KeepSource keep_source,
                                 const std::atomic<bool>* cancel_flag) {
  // Leaves out audio that a span or an emitted window already covers, as well as audio no longer
  // retained.
  std::uint64_t base = std::max({sectioner.furthest_span_end, sectioner.committed, sectioner.retained_start});
  if (base >= sectioner.end) return ok();
  std::vector<float> gate_tail;
  append_ring_range(gate_tail, sectioner.gate_ring, sectioner.retained_start, {base, sectioner.end});
  std::optional<QwenWindow> source_copy;
  if (keep_source == KeepSource::yes) {
    source_copy = MURMLET_TRY(copy_retained_audio_range(sectioner, base, sectioner.end));
  }
  std::optional<std::span<const float>> source_tail;
  // This is a view into source_copy, which must outlive the call below.
  if (source_copy) source_tail = std::span<const float>(source_copy->source_samples);
  std::optional<SampleRange> span = MURMLET_TRY(align_final_tail(gate_tail, source_tail, cancel_flag));
  if (!span) return ok();
  // The offsets found are relative to base and have to be turned back into stream positions.
  return plan_qwen_window_cut(sectioner, base + span->first, base + span->second, FinalTail::yes);
}

}  // namespace murmlet
