/*
 * Feeds 16 kHz audio to a voice activity detector frame by frame and turns the speech it finds
 * into numbered text segments. Samples wait in pending lists until a push moves whole frames to
 * the detector and drains its finished segments. These are decoded directly or, when a session has
 * a sectioner, only mark speech from which windows are planned, gated and decoded. Forced sections
 * restart the detector's positions, and section_base maps them back to stream positions. A session
 * must be begun before audio is pushed, and its last push sets final to release what is still
 * held.
 */
#include "recognition/engines/sherpa_session.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text_utf8.h"
#include "recognition/engines/qwen_window.h"
#include "recognition/engines/sherpa_onnx_api.h"
#include "recognition/shared/stream_rules.h"

namespace murmlet {
namespace {

// A double, because a float holds whole sample counts exactly only up to 16,777,216, about 17
// minutes at this rate. Positions are divided first and narrowed to float afterwards.
constexpr double kSessionSampleRate = 16'000.0;

const sherpa_onnx::Functions& functions_of(const SherpaOnnxHandles& handles) { return handles->functions; }

struct DetectedSegment {
  std::int32_t start = 0;
  std::vector<float> samples;
};

// Takes the detector's front segment: copied, destroyed and popped.
DetectedSegment pop_front_segment(const SherpaOnnxHandles& handles) {
  const sherpa_onnx::Functions& f = functions_of(handles);
  const sherpa_onnx::SpeechSegment* front = f.vad_front(handles->detector);
  DetectedSegment segment;
  if (front != nullptr) {
    segment.start = front->start;
    // A null or empty front leaves samples empty, which the decode loops skip.
    if (front->n > 0 && front->samples != nullptr) segment.samples.assign(front->samples, front->samples + front->n);
    f.destroy_segment(front);
  }
  // Destroying the front only frees what vad_front returned. The pop takes the entry off the
  // queue, and without it the loops that run until detector_empty would not end.
  f.vad_pop(handles->detector);
  return segment;
}

bool detector_empty(const SherpaOnnxHandles& handles) {
  return functions_of(handles).vad_empty(handles->detector) != 0;
}

void feed_detector(const SherpaOnnxHandles& handles, std::span<const float> frame) {
  functions_of(handles).vad_accept(handles->detector, frame.data(), static_cast<std::int32_t>(frame.size()));
}

// The rest of a stream, zero-padded to one frame.
std::array<float, kDetectorFrameSamples> padded_frame(std::span<const float> samples) {
  // Zeros fill whatever the copy does not reach: 276 samples are followed by 236 zeros.
  std::array<float, kDetectorFrameSamples> frame{};
  std::copy_n(samples.begin(), std::min(samples.size(), frame.size()), frame.begin());
  return frame;
}

// Maps a position counted since the last detector reset to one in the whole stream: section_base
// 320,000 and start 1,600 give 321,600, or 20.1 seconds. A negative start counts as 0, since the
// unsigned cast would turn it into a huge position.
std::uint64_t absolute_start(const SectionedSessionState& state, std::int32_t start) {
  return state.section_base + static_cast<std::uint64_t>(std::max<std::int32_t>(start, 0));
}

// A decoded section of the GPU session or of a Qwen window session without a sectioner.
void apply_section_result(SectionedSessionState& state, const RecognitionResult& result, std::int32_t start,
                          std::size_t sample_count) {
  const bool review = result.completeness == RecognitionCompleteness::Incomplete;
  if (review) state.needs_review = true;
  // The original text exists only once some result differs from its original. The first such
  // result seeds it with the segments stored so far, so this must run before the current segment
  // is added. Later results without an original contribute their plain text: "a", then "b" with
  // original "B", then "c" gives "a B c".
  if (result.original_text && !state.original_text) state.original_text = join_segment_text(state.segments);
  if (state.original_text) {
    if (!state.original_text->empty()) state.original_text->push_back(' ');
    state.original_text->append(result.original_text.value_or(result.text));
  }
  merge_recognition_warnings(state.warnings, result.warnings);
  if (review) state.incomplete = true;
  const std::string_view text = trim_unicode_white_space(result.text);
  // An empty section takes no id and stores no segment, but its warnings and review state have
  // been kept by now.
  if (text.empty()) return;
  const float start_seconds =
      static_cast<float>(static_cast<double>(absolute_start(state, start)) / kSessionSampleRate);
  const std::uint64_t id = state.next_segment_id++;
  state.segments[id] = Segment{
      .id = id,
      .start_seconds = start_seconds,
      .end_seconds = start_seconds + static_cast<float>(static_cast<double>(sample_count) / kSessionSampleRate),
      .text = std::string(text),
      .complete = !review,
  };
}

// Measures from the start of the first speech span the sectioner holds, so silence alone does not
// reach the cap. The push loop then forces a section to get the detector's open speech out to the
// planner early.
bool reached_hard_cap(const QwenWindowSession& session) {
  if (!session.sectioner || session.sectioner->speech_spans.empty()) return false;
  const RetainedAudioSectioner& sectioner = *session.sectioner;
  return sectioner.end >= qwen_window_hard_cap_position(sectioner, sectioner.speech_spans.front().first);
}

// Flush, decode, reset: the next section's positions count from the samples fed so far.
template <typename Session, typename Decode>
auto force_section(Session& session, const SherpaOnnxHandles& handles, Decode decode) {
  // The flush turns speech still open in the detector into a segment that decode can pop. Decoding
  // has to finish before section_base changes, because those segments still count from the old
  // base.
  functions_of(handles).vad_flush(handles->detector);
  // The outcome is held until the reset and the counters are done, so a failed decode also leaves
  // detector and counters in step.
  auto decoded = decode();
  functions_of(handles).vad_reset(handles->detector);
  session.state.section_base = session.state.total_samples;
  session.state.samples_since_section = 0;
  return decoded;
}

}  // namespace

VadSectionedSession begin_vad_sectioned_session(const GpuSherpaRuntime& runtime) {
  // The detector belongs to the runtime and is shared by its sessions, so speech left from an
  // earlier stream would otherwise show up in this one.
  functions_of(runtime.handles).vad_reset(runtime.handles->detector);
  return VadSectionedSession{.runtime = &runtime};
}

QwenWindowSession begin_qwen_window_session(const OptionalSherpaRuntime& runtime, std::optional<DenoiseGate> filter) {
  functions_of(runtime.handles).vad_reset(runtime.handles->detector);
  QwenWindowSession session{.runtime = &runtime};
  // For other models a given filter is dropped. The session then feeds unfiltered samples and
  // decodes the detector's segments directly.
  if (is_qwen3_asr_model(runtime.model_id)) {
    session.filter = std::move(filter);
    session.sectioner = make_qwen_window_session_sectioner(runtime.model_id);
  }
  return session;
}

Result<QwenWindowSession> begin_qwen_window_session(const OptionalSherpaRuntime& runtime) {
  std::optional<DenoiseGate> filter;
  // The gate is made before the other overload resets the detector, so a failure here leaves the
  // detector untouched.
  if (is_qwen3_asr_model(runtime.model_id)) filter = MURMLET_TRY(new_denoise_gate());
  return begin_qwen_window_session(runtime, std::move(filter));
}

Result<void> append_qwen_window_samples(QwenWindowSession& session, std::span<const float> samples) {
  // Without a filter gate_pending stays empty, and the push uses the source samples for detection
  // as well.
  if (!session.filter) {
    session.source_pending.insert(session.source_pending.end(), samples.begin(), samples.end());
    return ok();
  }
  // The filter returns one track for the recognizer and one for speech detection, and the same
  // index in both pending lists must mean the same moment. What it holds back comes out with the
  // final chunk in push_qwen_window_audio.
  GatedAudio gated = MURMLET_TRY(denoise_gate_audio(*session.filter, samples, GateChunk::more_follows));
  session.source_pending.insert(session.source_pending.end(), gated.recognizer_samples.begin(),
                                gated.recognizer_samples.end());
  session.gate_pending.insert(session.gate_pending.end(), gated.gate_samples.begin(), gated.gate_samples.end());
  return ok();
}

void decode_ready_segments(VadSectionedSession& session) {
  const SherpaOnnxHandles& handles = session.runtime->handles;
  while (!detector_empty(handles)) {
    DetectedSegment segment = pop_front_segment(handles);
    // Any popped segment, even an empty one, restarts the count towards a forced section.
    session.state.samples_since_section = 0;
    if (segment.samples.empty()) continue;
    RecognitionResult result = decode_gpu_segment(*session.runtime, segment.samples);
    apply_section_result(session.state, result, segment.start, segment.samples.size());
  }
}

Result<void> decode_ready_segments(QwenWindowSession& session) {
  const SherpaOnnxHandles& handles = session.runtime->handles;
  while (!detector_empty(handles)) {
    // The segment has left the queue before it is decoded, so after an error the next call goes on
    // with the following one.
    DetectedSegment segment = pop_front_segment(handles);
    if (segment.samples.empty()) continue;
    session.state.samples_since_section = 0;
    if (session.sectioner) {
      // Qwen3-ASR decodes the windows the planner releases, not the detector's segments.
      const std::uint64_t position = absolute_start(session.state, segment.start);
      // Only the span is passed on, because the sectioner received the audio when the frame was
      // fed. With section_base 320,000, a segment at 1,024 with 8,000 samples spans 321,024 to
      // 329,024.
      MURMLET_TRY_VOID(
          plan_qwen_window_cut(*session.sectioner, position, position + segment.samples.size(), FinalTail::no));
      continue;
    }
    RecognitionResult result =
        MURMLET_TRY(decode_qwen3_section_with_review(*session.runtime, segment.samples, nullptr));
    apply_section_result(session.state, result, segment.start, segment.samples.size());
  }
  return ok();
}

Result<void> decode_planned_windows(QwenWindowSession& session, bool final) {
  if (!session.sectioner) return ok();
  const SherpaOnnxHandles& handles = session.runtime->handles;
  // The planner is told whether speech is still running, as the detector sees it after the latest
  // frame.
  const bool speaking = functions_of(handles).vad_detected(handles->detector) != 0;
  std::vector<QwenWindow> windows = label_window_cut(*session.sectioner, final ? FinalTail::yes : FinalTail::no,
                                                     speaking ? SpeechOngoing::yes : SpeechOngoing::no);
  for (const QwenWindow& window : windows) MURMLET_TRY_VOID(decode_gated_window(session, window));
  return ok();
}

Result<void> decode_gated_window(QwenWindowSession& session, const QwenWindow& window) {
  // Digital silence and windows without two speech-like frames in a row are never decoded.
  SpeechGateEvidence gate =
      MURMLET_TRY(decide_window_speech_gate(window.gate_samples, SpeechGateMode::confirmation, nullptr));
  // A rejected window counts as success: it takes no id and leaves no segment or transcript.
  if (!gate.decode) return ok();
  json::Record details;
  // The gate judged gate_samples, but the recognizer hears source_samples. The details it fills in
  // carry the detected language to store_window_result.
  RecognitionResult result =
      MURMLET_TRY(decode_qwen3_section_with_review(*session.runtime, window.source_samples, &details));
  store_window_result(session.state, session.window_transcripts, window, result, details);
  return ok();
}

StoredWindow store_window_result(SectionedSessionState& state, std::vector<WindowTranscript>& transcripts,
                                 const QwenWindow& window, const RecognitionResult& result,
                                 const json::Record& details) {
  const std::uint64_t id = state.next_segment_id++;
  const bool review = result.completeness == RecognitionCompleteness::Incomplete;
  if (review) {
    state.needs_review = true;
    state.incomplete = true;
  }
  merge_recognition_warnings(state.warnings, result.warnings);
  const std::string text(trim_unicode_white_space(result.text));
  // Also an empty text becomes a segment, so that the language filter can name the window.
  state.segments[id] = Segment{
      .id = id,
      .start_seconds = static_cast<float>(static_cast<double>(window.start) / kSessionSampleRate),
      .end_seconds = static_cast<float>(static_cast<double>(window.end) / kSessionSampleRate),
      .text = text,
      .complete = !review,
  };
  std::optional<std::string> language;
  // A missing or non-string language is no error; the transcript is then stored without one.
  if (auto found = details.find("detected_language"); found != details.end() && found->is_string()) {
    language = found->get<std::string>();
  }
  push_window_transcript(transcripts, id, text, result.original_text, std::move(language));
  // Runs after both the segment and the transcript are stored, so the new window is among those
  // the filter compares. It also receives the stream's original text.
  std::vector<json::Record> evidence = filter_cross_language_windows(transcripts, state.segments, state.original_text);
  StoredWindow stored{.id = id, .fragment_guard = nullptr};
  if (!evidence.empty()) stored.fragment_guard = std::move(evidence.back());
  return stored;
}

Result<void> push_vad_sectioned_audio(VadSectionedSession& session, bool final) {
  const SherpaOnnxHandles& handles = session.runtime->handles;
  SectionedSessionState& state = session.state;
  // Counts the samples fed, so the list is erased once after the loop and not shifted for each
  // frame. Of 1,300 pending samples two frames take 1,024 and 276 remain.
  std::size_t taken = 0;
  while (session.pending.size() - taken >= kDetectorFrameSamples) {
    feed_detector(handles, std::span(session.pending).subspan(taken, kDetectorFrameSamples));
    taken += kDetectorFrameSamples;
    state.samples_since_section += kDetectorFrameSamples;
    state.total_samples += kDetectorFrameSamples;
    decode_ready_segments(session);
    // Draining comes first, since a segment popped there restarts the count. Without one the limit
    // is passed at 625 frames, which is 320,000 samples or 20 seconds.
    if (state.samples_since_section > kForcedSectionSamples) {
      // The lambda returns a dummy value because force_section stores the result of decode, which
      // cannot be void.
      force_section(session, handles, [&] {
        decode_ready_segments(session);
        return 0;
      });
    }
  }
  session.pending.erase(session.pending.begin(), session.pending.begin() + static_cast<std::ptrdiff_t>(taken));
  if (!final) return ok();
  if (!session.pending.empty()) {
    const auto frame = padded_frame(session.pending);
    feed_detector(handles, frame);
    session.pending.clear();
  }
  // Speech that runs to the end of the stream becomes a segment only through this flush.
  functions_of(handles).vad_flush(handles->detector);
  decode_ready_segments(session);
  return ok();
}

Result<void> push_qwen_window_audio(QwenWindowSession& session, bool final) {
  const SherpaOnnxHandles& handles = session.runtime->handles;
  SectionedSessionState& state = session.state;
  if (final && session.filter) {
    // The filter's tail joins the pending lists before the frame loop, so it passes through the
    // same framing as the rest.
    GatedAudio tail = MURMLET_TRY(denoise_gate_audio(*session.filter, {}, GateChunk::final_chunk));
    session.source_pending.insert(session.source_pending.end(), tail.recognizer_samples.begin(),
                                  tail.recognizer_samples.end());
    session.gate_pending.insert(session.gate_pending.end(), tail.gate_samples.begin(), tail.gate_samples.end());
  }
  const bool filtered = session.filter.has_value();
  std::size_t taken = 0;
  // What was fed stays fed on an error; the pending lists lose exactly those frames.
  auto drop_taken = [&] {
    auto erase_front = [&](std::vector<float>& list) {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(taken, list.size())));
    };
    erase_front(session.source_pending);
    if (filtered) erase_front(session.gate_pending);
  };
  // A lambda, so that an error returns only from here and drop_taken still runs before the push
  // reports it.
  auto feed_frames = [&]() -> Result<void> {
    while (session.source_pending.size() - taken >= kDetectorFrameSamples) {
      std::span<const float> source = std::span(session.source_pending).subspan(taken, kDetectorFrameSamples);
      std::span<const float> gate =
          filtered ? std::span<const float>(session.gate_pending).subspan(taken, kDetectorFrameSamples) : source;
      // The sectioner gets the frame before the detector does, so any span the detector reports
      // lies in audio already retained.
      if (session.sectioner) MURMLET_TRY_VOID(append_gate_audio(*session.sectioner, source, gate));
      feed_detector(handles, gate);
      // Advanced straight after feeding, ahead of the steps that can fail. A frame the sectioner
      // refused has not been counted and stays pending.
      taken += kDetectorFrameSamples;
      state.samples_since_section += kDetectorFrameSamples;
      state.total_samples += kDetectorFrameSamples;
      MURMLET_TRY_VOID(decode_ready_segments(session));
      if (state.samples_since_section > kForcedSectionSamples || reached_hard_cap(session)) {
        MURMLET_TRY_VOID(force_section(session, handles, [&] { return decode_ready_segments(session); }));
      }
      // Planning follows each frame, after its segments have reached the sectioner.
      MURMLET_TRY_VOID(decode_planned_windows(session, false));
    }
    return ok();
  };
  Result<void> fed = feed_frames();
  drop_taken();
  MURMLET_TRY_VOID(fed);
  if (!final) return ok();

  if (!session.source_pending.empty()) {
    std::span<const float> source = session.source_pending;
    std::span<const float> gate = filtered ? std::span<const float>(session.gate_pending) : source;
    // The sectioner takes the rest at its true length and only the detector sees padding, so the
    // zeros do not enter the retained audio.
    if (session.sectioner) MURMLET_TRY_VOID(append_gate_audio(*session.sectioner, source, gate));
    const auto frame = padded_frame(gate);
    feed_detector(handles, frame);
    // Counts the real samples only, for example 276 and not 512.
    state.total_samples += source.size();
    session.source_pending.clear();
    session.gate_pending.clear();
  }
  functions_of(handles).vad_flush(handles->detector);
  MURMLET_TRY_VOID(decode_ready_segments(session));
  if (session.sectioner) {
    // The tail is registered after the last flushed segments are planned and before the final cut,
    // which then releases the remaining windows.
    MURMLET_TRY_VOID(register_final_tail(*session.sectioner, KeepSource::yes, nullptr));
  }
  return decode_planned_windows(session, true);
}

// Copies from the state without changing it, so it can also serve a stream that is still running.
// One incomplete section marks the whole result, because the flag is not cleared again.
RecognitionResult sectioned_session_result(const SectionedSessionState& state) {
  return RecognitionResult{
      .text = join_segment_text(state.segments),
      .original_text = state.original_text,
      .segments = ordered_segments(state.segments),
      .completeness = state.incomplete ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete,
      .warnings = state.warnings,
  };
}

}  // namespace murmlet
