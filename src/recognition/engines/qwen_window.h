#pragma once
// The Qwen window planner: turns the speech spans that a voice-activity detector reports into
// windows of the retained audio that begin and end in pauses. A window ends at a long pause, at
// the target length once a pause allows it, at the 20-second hard cap or at the end of the
// stream; long silences inside a window are cut out before its samples are copied.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "recognition/engines/mac_speech.h"

namespace murmlet {

inline constexpr std::uint64_t kQwenWindowPreRollSamples = 1'600;      // 0.1 s before the first span
inline constexpr std::uint64_t kQwenWindowPostRollSamples = 3'200;     // 0.2 s after the last span
inline constexpr std::uint64_t kQwenWindowHardCapSamples = 320'000;    // 20 s from the window start
inline constexpr std::uint64_t kQwenWindowGapSamples = 24'000;         // 1.5 s of silence ends a window
inline constexpr std::uint64_t kQwenWindowInnerGapSamples = 9'600;     // longer silences are cut out
inline constexpr std::uint64_t kQwenWindowInnerMarginSamples = 4'800;  // kept each side of a cut
inline constexpr std::uint64_t kFinalTailMinimumRunSamples = 1'600;

// Where the current window starts: before its first span by the pre-roll, never before
// committed or the retained audio; `first_span_start` stands in when there is no span yet.
std::uint64_t qwen_window_start(const RetainedAudioSectioner& sectioner, std::uint64_t first_span_start);
std::uint64_t qwen_window_hard_cap_position(const RetainedAudioSectioner& sectioner, std::uint64_t first_span_start);

enum class FinalTail { no, yes };

// Registers the speech span [start, end), clamped to committed and the stream's end, and emits
// "gap" and "hard_cap" windows that it completes. "Qwen detector exceeded retained audio." when
// the span starts before the retained audio; nothing changes then.
Result<void> plan_qwen_window_cut(RetainedAudioSectioner& sectioner, std::uint64_t start, std::uint64_t end,
                                  FinalTail final_tail);

enum class SpeechOngoing { no, yes };

// Ends the current window when the stream stops, the hard cap is reached, the target length is
// reached at a pause or the pause since the last span is long enough, then hands over every ready
// window in the order they were emitted.
std::vector<QwenWindow> label_window_cut(RetainedAudioSectioner& sectioner, FinalTail final_tail,
                                         SpeechOngoing speech_ongoing);

// Cuts the current spans into a window with `label` and appends it to the ready windows; does
// nothing without spans.
void emit_qwen_window(RetainedAudioSectioner& sectioner, std::string_view label,
                      std::optional<std::uint64_t> forced_end);

// The first to the last sample of the voiced 512-sample chunks that belong to a voiced run of
// at least 1,600 samples, as offsets into `samples`.
Result<std::optional<SampleRange>> find_speech_span(std::span<const float> samples,
                                                    const std::atomic<bool>* cancel_flag);

// The speech span of a stream's final tail, found in the gate audio and, when the source tail is
// given, confirmed in the source audio too. "Final-tail source and gate samples are misaligned."
// when the two tails differ in length.
Result<std::optional<SampleRange>> align_final_tail(std::span<const float> gate_tail,
                                                    std::optional<std::span<const float>> source_tail,
                                                    const std::atomic<bool>* cancel_flag);

enum class KeepSource { no, yes };

// Registers the speech found after the last span as a final span, so that the stream's last
// window holds it.
Result<void> register_final_tail(RetainedAudioSectioner& sectioner, KeepSource keep_source,
                                 const std::atomic<bool>* cancel_flag);

}  // namespace murmlet
