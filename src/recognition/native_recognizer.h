#pragma once
// The engine a recognition worker holds for one model id, built by the recognizer factory, and
// one open recognition on it: begun, fed normalized audio in chunks, asked for interim text and
// committed seconds, and finally finished into a RecognitionResult or reset. Only the worker
// includes this: the application reaches an engine through a worker client, never directly.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "recognition/engines/gpu_asr.h"
#include "recognition/engines/mac_speech_engine.h"
#include "recognition/engines/moonshine_engine.h"
#include "recognition/engines/sherpa_runtime.h"
#include "recognition/engines/sherpa_session.h"
#include "recognition/shared/recognition_result.h"
#include "recognition/shared/stream_rules.h"

namespace murmlet {

// Moonshine, the optional CPU sherpa-onnx runtime, the GPU runtime and the Local Metal engine.
using NativeRecognizer =
    std::variant<MoonshineRecognizer, OptionalSherpaRuntime, GpuSherpaRuntime, LocalMetalRecognizer>;

std::string_view recognizer_model_id(const NativeRecognizer& recognizer);

// The native engine for `model_id` under `model_root`, in this process; "Native recognition must
// run in its owned worker process." unless the process is marked as a recognition worker.
Result<NativeRecognizer> build_recognizer(const std::filesystem::path& model_root, std::string_view model_id);

// Releases everything the engine holds: a sherpa-onnx runtime destroys its detector and
// recognizer, closes its libraries, stops its speech server and frees its strings; the Local
// Metal engine frees its whisper.cpp state and context or stops its speech server.
void drop_recognizer(NativeRecognizer& recognizer);

// A stream on the optional CPU runtime: one streaming resampler for the whole stream, then the
// Qwen window session.
struct QwenWindowStream {
  StreamingResampler resampler;
  QwenWindowSession session;
};

// A stream on the GPU runtime: the resampler and the VAD-sectioned session.
struct VadSectionedStream {
  StreamingResampler resampler;
  VadSectionedSession session;
};

// A stream on the Local Metal engine: the rate the first chunk fixed, one streaming resampler for
// the whole stream, and the sectioned session.
struct LocalMetalStream {
  StreamingResampler resampler;
  std::vector<float> resampled;  // one push's 16 kHz samples, reused
  LocalMetalSession session;
};

using NativeStream = std::variant<MoonshineStream, QwenWindowStream, VadSectionedStream, LocalMetalStream>;

Result<NativeStream> begin_recognition_stream(NativeRecognizer& recognizer, const std::atomic<bool>& cancel_flag);
// "Invalid input sample rate." outside 1 to 384,000 Hz, on every variant. A Local Metal stream
// also refuses a rate other than its first ("The input sample rate changed during recognition.")
// and any sample that is not finite or lies outside [-1, 1] ("Invalid normalized audio.").
Result<void> push_recognition_audio(NativeStream& stream, std::span<const float> samples, std::uint32_t rate);
Result<std::string> update_recognition_stream(NativeStream& stream);
std::optional<float> stream_committed_seconds(const NativeStream& stream);
// The text before an engine's output guard changed it, for the variants that keep one.
std::optional<std::string> stream_original_text(const NativeStream& stream);
// The stream's warnings as they stand now.
std::vector<std::string> stream_warnings(const NativeStream& stream);
Result<RecognitionResult> finish_recognition_stream(NativeStream&& stream);
void reset_recognition_stream(NativeStream&& stream);

}  // namespace murmlet
