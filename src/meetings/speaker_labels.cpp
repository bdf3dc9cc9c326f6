#include "meetings/speaker_labels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <limits>

#include "base/ai_cancel.h"
#include "base/text_utf8.h"
#include "meetings/diarization_process.h"
#include "meetings/transcript_text.h"

namespace murmlet {

namespace {

constexpr std::size_t kSpeakerVoices = 8;
// A segment that no voice overlaps takes the voice of a turn at most this far away.
constexpr double kNearestTurnSeconds = 1.0;
// The candidate turns of a segment are looked up with this much room around the exact gap rule,
// so that rounding in the search never leaves out a turn the rule accepts.
constexpr double kCandidateMarginSeconds = 2.0;

// The float's bits mapped so that unsigned comparison is IEEE 754's total order.
std::uint32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x8000'0000u) != 0 ? ~bits : bits | 0x8000'0000u;
}

bool is_blank_result(const RecognitionResult& track) {
  if (!is_unicode_blank(track.text)) return false;
  return std::all_of(track.segments.begin(), track.segments.end(),
                     [](const Segment& segment) { return is_unicode_blank(segment.text); });
}

struct SegmentSpan {
  double start = 0;
  double end = 0;
};

SegmentSpan segment_span(const Segment& segment) {
  float start = std::isfinite(segment.start_seconds) ? segment.start_seconds : 0.0f;
  start = std::max(start, 0.0f);
  float end = start;
  if (segment.end_seconds && std::isfinite(*segment.end_seconds) && *segment.end_seconds >= start) {
    end = *segment.end_seconds;
  }
  return {static_cast<double>(start), static_cast<double>(end)};
}

// The turns ordered by start, with the running maximum of their ends, so that the turns that can
// touch a segment are found by two binary searches instead of a pass over all of them.
struct TurnIndex {
  std::vector<SpeakerTurn> turns;
  std::vector<double> end_so_far;  // the furthest end among turns[0..i]
};

TurnIndex index_turns(std::span<const SpeakerTurn> turns) {
  TurnIndex index{.turns = {turns.begin(), turns.end()}, .end_so_far = {}};
  // Checked output is ordered already, and the stable sort keeps it as it is, so the overlaps
  // below add up in the worker's order.
  std::stable_sort(index.turns.begin(), index.turns.end(),
                   [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start_seconds < b.start_seconds; });
  index.end_so_far.reserve(index.turns.size());
  double furthest = -std::numeric_limits<double>::infinity();
  for (const SpeakerTurn& turn : index.turns) {
    furthest = std::max(furthest, turn.end_seconds);
    index.end_so_far.push_back(furthest);
  }
  return index;
}

// The voice that overlaps the span most (the lower index on a tie), else that of the nearest turn
// within 1 s (the lower index on an equal gap).
std::optional<std::uint32_t> voice_for_span(const TurnIndex& index, SegmentSpan span) {
  const auto first = std::lower_bound(index.end_so_far.begin(), index.end_so_far.end(),
                                      span.start - kNearestTurnSeconds - kCandidateMarginSeconds) -
                     index.end_so_far.begin();
  const auto last =
      std::upper_bound(index.turns.begin(), index.turns.end(), span.end + kNearestTurnSeconds + kCandidateMarginSeconds,
                       [](double limit, const SpeakerTurn& turn) { return limit < turn.start_seconds; }) -
      index.turns.begin();
  std::array<double, kSpeakerVoices> overlap{};
  std::optional<std::uint32_t> nearest;
  double nearest_gap = 0;
  for (auto i = first; i < last; ++i) {
    const SpeakerTurn& turn = index.turns[static_cast<std::size_t>(i)];
    if (turn.speaker >= kSpeakerVoices) continue;
    overlap[turn.speaker] +=
        std::max(0.0, std::min(span.end, turn.end_seconds) - std::max(span.start, turn.start_seconds));
    const double gap = std::max({span.start - turn.end_seconds, turn.start_seconds - span.end, 0.0});
    if (gap <= kNearestTurnSeconds &&
        (!nearest || gap < nearest_gap || (gap == nearest_gap && turn.speaker < *nearest))) {
      nearest = turn.speaker;
      nearest_gap = gap;
    }
  }
  std::optional<std::uint32_t> loudest;
  for (std::uint32_t voice = 0; voice < kSpeakerVoices; ++voice) {
    if (overlap[voice] > 0 && (!loudest || overlap[voice] > overlap[*loudest])) loudest = voice;
  }
  return loudest ? loudest : nearest;
}

}  // namespace

void ensure_single_segment(RecognitionResult& track) {
  if (!track.segments.empty() || is_unicode_blank(track.text)) return;
  track.segments.push_back(Segment{.id = 0,
                                   .start_seconds = 0,
                                   .end_seconds = std::nullopt,
                                   .text = track.text,
                                   .speaker = std::nullopt,
                                   .complete = track.completeness != RecognitionCompleteness::Incomplete});
}

void sort_segments_by_start(std::vector<Segment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    return total_order_key(a.start_seconds) < total_order_key(b.start_seconds);
  });
}

void assign_speaker_turns(RecognitionResult& track, std::span<const SpeakerTurn> turns, SpeakerLabelMode mode) {
  if (turns.empty()) return;
  ensure_single_segment(track);
  sort_segments_by_start(track.segments);
  const TurnIndex index = index_turns(turns);
  std::vector<std::uint32_t> named;  // voices in the order they were first used
  std::optional<std::uint32_t> carried;
  for (Segment& segment : track.segments) {
    if (is_unicode_blank(segment.text)) continue;
    std::optional<std::uint32_t> voice = voice_for_span(index, segment_span(segment));
    if (!voice) voice = carried;
    if (!voice && mode == SpeakerLabelMode::SingleTrack) voice = turns.front().speaker;
    if (!voice) {
      segment.speaker = std::string(kOtherSpeakers);
      carried.reset();
      continue;
    }
    auto position = std::find(named.begin(), named.end(), *voice);
    if (position == named.end()) position = named.insert(named.end(), *voice);
    segment.speaker = fmt::format("Speaker {}", position - named.begin() + 1);
    carried = voice;
  }
  if (mode == SpeakerLabelMode::SingleTrack && named.size() < 2) {
    for (Segment& segment : track.segments) segment.speaker.reset();
  }
}

MergedTrackResults merge_track_results(RecognitionResult microphone, RecognitionResult system) {
  RecognitionResult joined;
  if (microphone.original_text || system.original_text) {
    std::string unguarded;
    for (const RecognitionResult* side : {&microphone, &system}) {
      const std::string& text = side->original_text ? *side->original_text : side->text;
      if (text.empty()) continue;
      if (!unguarded.empty()) unguarded += ' ';
      unguarded += text;
    }
    joined.original_text = std::move(unguarded);
  }
  ensure_single_segment(microphone);
  ensure_single_segment(system);
  for (Segment& segment : microphone.segments) segment.speaker = std::string(kMicrophoneSpeaker);
  for (Segment& segment : system.segments) {
    if (!segment.speaker) segment.speaker = std::string(kOtherSpeakers);
  }
  joined.warnings = std::move(microphone.warnings);
  joined.warnings.insert(joined.warnings.end(), std::make_move_iterator(system.warnings.begin()),
                         std::make_move_iterator(system.warnings.end()));
  const bool incomplete = microphone.completeness == RecognitionCompleteness::Incomplete ||
                          system.completeness == RecognitionCompleteness::Incomplete;
  joined.completeness = incomplete ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete;
  joined.segments = std::move(microphone.segments);
  joined.segments.insert(joined.segments.end(), std::make_move_iterator(system.segments.begin()),
                         std::make_move_iterator(system.segments.end()));
  sort_segments_by_start(joined.segments);
  for (const Segment& segment : joined.segments) {
    if (segment.text.empty()) continue;
    if (!joined.text.empty()) joined.text += ' ';
    joined.text += segment.text;
  }
  std::string labeled = speaker_labeled_text(joined, SpeakerLabels::Enabled);
  return {.result = std::move(joined), .labeled_text = std::move(labeled)};
}

Result<void> label_meeting_speakers(const SpeakerLabelContext& context, const std::filesystem::path& audio,
                                    RecognitionResult& track, SpeakerLabelMode mode, const DataStore& store) {
  if (!context.models_folder) return ok();
  if (is_blank_result(track)) return ok();
  MURMLET_TRY_VOID(ensure_not_cancelled(context.cancel));
  Result<std::vector<SpeakerTurn>> turns =
      run_diarization_process(*context.models_folder, audio, store, context.cancel, context.clock);
  // A cancel outranks whatever the run found, a failure included: the operation is ending.
  MURMLET_TRY_VOID(ensure_not_cancelled(context.cancel));
  if (!turns) {
    track.warnings.push_back(std::string(kSpeakerLabelingFailedPrefix) + turns.error().message);
    return ok();
  }
  assign_speaker_turns(track, *turns, mode);
  return ok();
}

}  // namespace murmlet
