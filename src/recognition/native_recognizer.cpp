/*
 * Routes each call on a recognizer or an open stream to the engine that its variant holds, one
 * lambda per alternative, so callers never name an engine. A stream is begun on a recognizer,
 * pushed chunk by chunk, optionally updated for interim text, then finished or reset. Moonshine
 * receives the caller's samples and rate directly; the other three pass audio through the stream's
 * own resampler into a session, whose state collects segments, warnings and original text.
 * Finishing flushes the resampler before the last push, so the end of the audio reaches the
 * session ahead of the result.
 */
#include "recognition/native_recognizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/overloaded.h"

namespace murmlet {

// Each lambda states its return type because std::visit needs one type from all alternatives. No
// characters are copied here, so treat the view as valid no longer than the recognizer it came
// from.
std::string_view recognizer_model_id(const NativeRecognizer& recognizer) {
  return std::visit(Overloaded{
                        [](const MoonshineRecognizer& moonshine) -> std::string_view { return moonshine.model_id; },
                        [](const OptionalSherpaRuntime& runtime) -> std::string_view { return runtime.model_id; },
                        [](const GpuSherpaRuntime& runtime) -> std::string_view { return runtime.model_id; },
                        [](const LocalMetalRecognizer& local) -> std::string_view { return local.model_id; },
                    },
                    recognizer);
}

// The engine is released in place through a reference. The variant still holds the same
// alternative afterwards, so its state does not show that the engine has been dropped.
void drop_recognizer(NativeRecognizer& recognizer) {
  std::visit(Overloaded{
                 [](MoonshineRecognizer& moonshine) { drop_moonshine_recognizer(moonshine); },
                 [](OptionalSherpaRuntime& runtime) { release_optional_sherpa_runtime(runtime); },
                 [](GpuSherpaRuntime& runtime) { release_gpu_runtime(runtime); },
                 [](LocalMetalRecognizer& local) { drop_local_metal_recognizer(local); },
             },
             recognizer);
}

namespace {

// The latest end (or start without an end) over the segments, ignoring values that are not finite.
std::optional<float> latest_segment_seconds(const SegmentMap& segments) {
  // Stays empty when there are no segments or none has a usable time. For segments 1.0 to 2.5 and
  // 3.0 with no end, the values compared are 2.5 and 3.0, and the answer is 3.0.
  std::optional<float> latest;
  for (const auto& [id, segment] : segments) {
    // A segment whose end is set but not finite is skipped altogether; its start is not used
    // instead.
    const float seconds = segment.end_seconds.value_or(segment.start_seconds);
    // A NaN accepted as the first value would stay for good, since every later comparison with it
    // is false.
    if (!std::isfinite(seconds)) continue;
    if (!latest || seconds > *latest) latest = seconds;
  }
  return latest;
}

// The order matters: the stream is stopped before its segments are collected, and freed only once
// the collected copy exists. The result is then built from that copy alone.
Result<RecognitionResult> finish_moonshine_stream(MoonshineStream& stream) {
  MURMLET_TRY_VOID(stop_moonshine_stream(stream));
  CollectedStreamResult collected = collect_stream_result(stream.segments);
  free_moonshine_stream(stream);
  return RecognitionResult{
      .text = std::move(collected.text),
      .original_text = std::nullopt,
      .segments = std::move(collected.segments),
      .completeness = collected.unfinished ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete,
      .warnings = std::move(collected.warnings),
  };
}

// The resampler lives in the stream, not in this call, so consecutive chunks are treated as one
// continuous signal. The final false says that more audio may follow; finish_qwen_window_stream
// passes true.
Result<void> push_qwen_window_stream(QwenWindowStream& stream, std::span<const float> samples, std::uint32_t rate) {
  MURMLET_TRY_VOID(check_input_sample_rate(rate));
  std::vector<float> resampled;
  MURMLET_TRY_VOID(resample_stream_chunk(stream.resampler, samples, rate, resampled));
  MURMLET_TRY_VOID(append_qwen_window_samples(stream.session, resampled));
  return push_qwen_window_audio(stream.session, false);
}

Result<void> push_vad_sectioned_stream(VadSectionedStream& stream, std::span<const float> samples, std::uint32_t rate) {
  MURMLET_TRY_VOID(check_input_sample_rate(rate));
  // Resampled audio goes straight into the session's pending buffer, so the push below takes no
  // samples of its own and works on what is waiting there.
  MURMLET_TRY_VOID(resample_stream_chunk(stream.resampler, samples, rate, stream.session.pending));
  return push_vad_sectioned_audio(stream.session, false);
}

Result<RecognitionResult> finish_qwen_window_stream(QwenWindowStream& stream) {
  std::vector<float> tail;
  // The resampler may still hold samples from the last chunk. They have to be appended before the
  // push marked true, or the end of the recording would be missing from the result.
  MURMLET_TRY_VOID(finish_stream_resampler(stream.resampler, tail));
  MURMLET_TRY_VOID(append_qwen_window_samples(stream.session, tail));
  MURMLET_TRY_VOID(push_qwen_window_audio(stream.session, true));
  return sectioned_session_result(stream.session.state);
}

Result<RecognitionResult> finish_vad_sectioned_stream(VadSectionedStream& stream) {
  // As in the push path, the tail is written into the pending buffer, and it must be there before
  // the closing push on the next line.
  MURMLET_TRY_VOID(finish_stream_resampler(stream.resampler, stream.session.pending));
  MURMLET_TRY_VOID(push_vad_sectioned_audio(stream.session, true));
  return sectioned_session_result(stream.session.state);
}

// All checks come before the resampler is touched, so a refused chunk leaves the stream's audio
// state as it was.
Result<void> push_local_metal_stream(LocalMetalStream& stream, std::span<const float> samples, std::uint32_t rate) {
  MURMLET_TRY_VOID(check_input_sample_rate(rate));
  MURMLET_TRY_VOID(check_transcription_cancelled(stream.session.cancel_flag));
  // The resampler has no rate until a first chunk has been taken, so that chunk may use any
  // accepted rate. After 48,000 Hz, a chunk at 44,100 Hz is refused.
  if (stream.resampler.rate && *stream.resampler.rate != rate) {
    return fail("The input sample rate changed during recognition.");
  }
  // Checked whole before any sample is taken: this path never clamps.
  if (!std::ranges::all_of(samples, [](float sample) { return std::isfinite(sample) && std::fabs(sample) <= 1.0f; })) {
    // One bad sample refuses the whole chunk: 1.0 passes, 1.01 or NaN does not. An empty chunk
    // passes, as there is nothing in it to fail.
    return fail("Invalid normalized audio.");
  }
  // The buffer outlives the call to save allocations, so it is emptied first; otherwise samples
  // from an earlier push could be handed on again.
  stream.resampled.clear();
  MURMLET_TRY_VOID(resample_stream_chunk(stream.resampler, samples, rate, stream.resampled));
  return push_local_metal_samples(stream.session, stream.resampled, SectionInput::more_follows);
}

Result<RecognitionResult> finish_local_metal_stream(LocalMetalStream& stream) {
  MURMLET_TRY_VOID(check_transcription_cancelled(stream.session.cancel_flag));
  stream.resampled.clear();
  MURMLET_TRY_VOID(finish_stream_resampler(stream.resampler, stream.resampled));
  // Sent even when the resampler had no tail left, because the finished marker itself is what
  // tells the session that no more audio comes.
  MURMLET_TRY_VOID(push_local_metal_samples(stream.session, stream.resampled, SectionInput::finished));
  SectionedSessionState& state = stream.session.state;
  CollectedStreamResult collected = collect_stream_result(state.segments);
  // The warnings found while collecting join the session's own list, which is the one the result
  // copies below, so this must come before the result is built.
  merge_recognition_warnings(state.warnings, collected.warnings);
  // Either source is enough: the session may have recorded a gap itself, or a segment may have
  // been left unfinished.
  const bool incomplete = state.incomplete || collected.unfinished;
  return RecognitionResult{
      .text = std::move(collected.text),
      .original_text = state.original_text,
      .segments = std::move(collected.segments),
      .completeness = incomplete ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete,
      .warnings = state.warnings,
  };
}

}  // namespace

// Only the Local Metal session keeps the address of the cancel flag and reads it on later calls,
// so the flag must outlive the stream. The explicit return types let MURMLET_TRY return an error
// from within a lambda.
Result<NativeStream> begin_recognition_stream(NativeRecognizer& recognizer, const std::atomic<bool>& cancel_flag) {
  return std::visit(
      Overloaded{
          [&](MoonshineRecognizer& moonshine) -> Result<NativeStream> {
            return NativeStream(MURMLET_TRY(begin_moonshine_stream(moonshine)));
          },
          [&](OptionalSherpaRuntime& runtime) -> Result<NativeStream> {
            return NativeStream(QwenWindowStream{.session = MURMLET_TRY(begin_qwen_window_session(runtime))});
          },
          [&](GpuSherpaRuntime& runtime) -> Result<NativeStream> {
            return NativeStream(VadSectionedStream{.session = begin_vad_sectioned_session(runtime)});
          },
          [&](LocalMetalRecognizer& local) -> Result<NativeStream> {
            return NativeStream(
                LocalMetalStream{.session = MURMLET_TRY(begin_local_metal_session(local, &cancel_flag))});
          },
      },
      recognizer);
}

Result<void> push_recognition_audio(NativeStream& stream, std::span<const float> samples, std::uint32_t rate) {
  return std::visit(Overloaded{
                        [&](MoonshineStream& moonshine) -> Result<void> {
                          // Checked here because this alternative has no push helper of its own;
                          // the other three check the rate inside theirs.
                          MURMLET_TRY_VOID(check_input_sample_rate(rate));
                          return push_moonshine_audio(moonshine, samples, rate);
                        },
                        [&](QwenWindowStream& qwen) { return push_qwen_window_stream(qwen, samples, rate); },
                        [&](VadSectionedStream& vad) { return push_vad_sectioned_stream(vad, samples, rate); },
                        [&](LocalMetalStream& local) { return push_local_metal_stream(local, samples, rate); },
                    },
                    stream);
}

// This can do real work and can fail: the Qwen and VAD sessions are pushed again without new
// samples, and Moonshine refreshes its transcript, before the segments are joined. Local Metal
// only checks for cancellation and joins what earlier pushes produced.
Result<std::string> update_recognition_stream(NativeStream& stream) {
  return std::visit(Overloaded{
                        [](MoonshineStream& moonshine) -> Result<std::string> {
                          MURMLET_TRY_VOID(update_moonshine_transcript(moonshine, 0));
                          return join_segment_text(moonshine.segments);
                        },
                        [](QwenWindowStream& qwen) -> Result<std::string> {
                          MURMLET_TRY_VOID(push_qwen_window_audio(qwen.session, false));
                          return join_segment_text(qwen.session.state.segments);
                        },
                        [](VadSectionedStream& vad) -> Result<std::string> {
                          MURMLET_TRY_VOID(push_vad_sectioned_audio(vad.session, false));
                          return join_segment_text(vad.session.state.segments);
                        },
                        [](LocalMetalStream& local) -> Result<std::string> {
                          MURMLET_TRY_VOID(check_transcription_cancelled(local.session.cancel_flag));
                          return join_segment_text(local.session.state.segments);
                        },
                    },
                    stream);
}

// Local Metal always answers with an empty value, so callers must read empty as "not known" and
// not as zero seconds.
std::optional<float> stream_committed_seconds(const NativeStream& stream) {
  return std::visit(
      Overloaded{
          [](const MoonshineStream& moonshine) { return latest_segment_seconds(moonshine.segments); },
          [](const QwenWindowStream& qwen) { return latest_segment_seconds(qwen.session.state.segments); },
          [](const VadSectionedStream& vad) { return latest_segment_seconds(vad.session.state.segments); },
          [](const LocalMetalStream&) -> std::optional<float> { return std::nullopt; },
      },
      stream);
}

std::optional<std::string> stream_original_text(const NativeStream& stream) {
  return std::visit(Overloaded{
                        [](const MoonshineStream&) -> std::optional<std::string> { return std::nullopt; },
                        [](const QwenWindowStream& qwen) { return qwen.session.state.original_text; },
                        [](const VadSectionedStream& vad) { return vad.session.state.original_text; },
                        [](const LocalMetalStream& local) { return local.session.state.original_text; },
                    },
                    stream);
}

// The lambdas return by value, so the caller gets a snapshot that later pushes do not change.
std::vector<std::string> stream_warnings(const NativeStream& stream) {
  return std::visit(Overloaded{
                        [](const MoonshineStream&) { return std::vector<std::string>{}; },
                        [](const QwenWindowStream& qwen) { return qwen.session.state.warnings; },
                        [](const VadSectionedStream& vad) { return vad.session.state.warnings; },
                        [](const LocalMetalStream& local) { return local.session.state.warnings; },
                    },
                    stream);
}

// The named parameter is an lvalue, so the helpers work on the caller's stream in place rather
// than on a moved copy. Treat the stream as spent afterwards: its text and segments may have been
// moved out.
Result<RecognitionResult> finish_recognition_stream(NativeStream&& stream) {
  return std::visit(Overloaded{
                        [](MoonshineStream& moonshine) { return finish_moonshine_stream(moonshine); },
                        [](QwenWindowStream& qwen) { return finish_qwen_window_stream(qwen); },
                        [](VadSectionedStream& vad) { return finish_vad_sectioned_stream(vad); },
                        [](LocalMetalStream& local) { return finish_local_metal_stream(local); },
                    },
                    stream);
}

// For a stream that is given up without a result. A successful finish already frees a Moonshine
// stream itself.
void reset_recognition_stream(NativeStream&& stream) {
  std::visit(Overloaded{
                 [](MoonshineStream& moonshine) { free_moonshine_stream(moonshine); },
                 // The sessions own nothing of the runtime's; dropping them releases their buffers.
                 [](QwenWindowStream&) {},
                 [](VadSectionedStream&) {},
                 [](LocalMetalStream&) {},
             },
             stream);
}

}  // namespace murmlet
