#pragma once
// The two stream sessions on an in-process sherpa-onnx recognizer, which decodes whole buffers
// only: the VAD-sectioned session of the GPU runtime, whose detector delimits the sections, and
// the Qwen window session of the optional CPU runtime, where the detector, the speech gate and
// retained-audio sectioner and the Qwen window planner cut windows that pass an energy gate
// before they are decoded. Audio enters the detector in 512-sample frames of 16 kHz mono samples
// that the stream has already resampled (and, for Qwen3-ASR models, filtered).
//
// A session points at its recognizer's runtime, which must outlive it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "recognition/engines/asr_filter.h"
#include "recognition/engines/gpu_asr.h"
#include "recognition/engines/mac_speech.h"
#include "recognition/engines/qwen_guard.h"
#include "recognition/engines/sherpa_runtime.h"
#include "recognition/shared/recognition_result.h"
#include "recognition/shared/segment.h"

namespace murmlet {

inline constexpr std::size_t kDetectorFrameSamples = 512;
inline constexpr std::uint64_t kForcedSectionSamples = 319'999;  // more than this since a section forces one

// The counters and results both sessions keep.
struct SectionedSessionState {
  std::uint64_t samples_since_section = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t section_base = 0;  // total samples at the last detector reset
  std::optional<std::string> original_text;
  SegmentMap segments;
  std::uint64_t next_segment_id = 1;
  bool needs_review = false;
  bool incomplete = false;
  std::vector<std::string> warnings;
};

struct VadSectionedSession {
  std::vector<float> pending;  // fewer than 512 between calls
  const GpuSherpaRuntime* runtime = nullptr;
  SectionedSessionState state;
};

struct QwenWindowSession {
  std::vector<float> source_pending;
  std::vector<float> gate_pending;                  // as long as source_pending when the filter is present
  std::optional<DenoiseGate> filter;                // Qwen3-ASR models
  std::optional<RetainedAudioSectioner> sectioner;  // Qwen3-ASR models
  const OptionalSherpaRuntime* runtime = nullptr;
  std::vector<WindowTranscript> window_transcripts;
  SectionedSessionState state;
};

// A fresh session; its detector is reset first. The Qwen window session gets the denoise gate
// and the sectioner for a Qwen3-ASR model ("filter" gives the gate, or its error).
VadSectionedSession begin_vad_sectioned_session(const GpuSherpaRuntime& runtime);
Result<QwenWindowSession> begin_qwen_window_session(const OptionalSherpaRuntime& runtime);
QwenWindowSession begin_qwen_window_session(const OptionalSherpaRuntime& runtime, std::optional<DenoiseGate> filter);

// Feeds whole 512-sample frames of the pending samples to the detector, decoding what becomes
// ready; with `final` also the zero-padded rest, the flush and (Qwen windows) the final tail.
Result<void> push_vad_sectioned_audio(VadSectionedSession& session, bool final);
Result<void> push_qwen_window_audio(QwenWindowSession& session, bool final);

// Appends 16 kHz samples to the pending lists (through the denoise gate when there is one).
Result<void> append_qwen_window_samples(QwenWindowSession& session, std::span<const float> samples);

Result<void> decode_ready_segments(QwenWindowSession& session);
void decode_ready_segments(VadSectionedSession& session);
Result<void> decode_planned_windows(QwenWindowSession& session, bool final);
Result<void> decode_gated_window(QwenWindowSession& session, const QwenWindow& window);

// A decoded window kept as a segment: its id and the cross-language filter's evidence for it
// (null when the filter gave none).
struct StoredWindow {
  std::uint64_t id = 0;
  json::Record fragment_guard;
};

// Stores `result` as the segment of `window` under the next id, also with an empty text so that
// the language filter can name the window; takes in its review, warnings and completeness, and
// runs the cross-language filter again over the stream's windows, with the language that the
// decode `details` name.
StoredWindow store_window_result(SectionedSessionState& state, std::vector<WindowTranscript>& transcripts,
                                 const QwenWindow& window, const RecognitionResult& result,
                                 const json::Record& details);

// The stream's result: the joined segment text, the ordered segments, the warnings and the
// completeness.
RecognitionResult sectioned_session_result(const SectionedSessionState& state);

}  // namespace murmlet
