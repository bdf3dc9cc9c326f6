#pragma once
// The GPU runtime: sherpa-onnx's CUDA build in the GPU runtime folder with the NVIDIA libraries it
// loads, an offline recognizer for one CUDA table model and a Silero detector on the CPU, and the
// decode of one voice-activity segment on it. This build carries no CUDA: the runtime loads only
// where its files have been put in place and match their pins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/native_library.h"
#include "recognition/engines/sherpa_runtime.h"
#include "recognition/shared/recognition_result.h"

namespace murmlet {

// "silero_vad.onnx" in the GPU runtime folder.
std::filesystem::path gpu_silero_vad_path(const std::filesystem::path& model_root);

// The libraries loaded before the C API library, in their order, when present: this platform's
// names of the CUDA build's ONNX Runtime, cuBLAS and cuDNN libraries.
std::vector<std::string_view> gpu_preload_library_names();

struct GpuSherpaRuntime {
  std::vector<platform::NativeLibrary> preloaded;  // closed after the library
  platform::NativeLibrary library;
  CStringKeepAlive strings;
  SherpaOnnxHandles handles;  // 17 functions (no "detected"), recognizer, detector
  std::string model_id;
};

// The CUDA model's install, the runtime folder's library and preloads (each opened only after it
// matches its pin), the 17 symbols, the recognizer and the detector.
Result<GpuSherpaRuntime> load_gpu_runtime(const std::filesystem::path& model_root, std::string_view model_id);

// Destroys the detector and the recognizer, closes the library and then the preloaded ones, frees
// the strings.
void release_gpu_runtime(GpuSherpaRuntime& runtime);

struct GpuDecodedText {
  std::string text;
  std::int32_t token_count = 0;
};

// One decode of `samples` (16 kHz) on a fresh stream.
Result<GpuDecodedText> run_gpu_recognizer(const GpuSherpaRuntime& runtime, std::span<const float> samples);

// One voice-activity segment: the Qwen3-ASR section algorithm for "qwen3-asr-1.7b-fp16-cuda", one
// plain decode for other models. Never fails: a failed decode is an empty text, incomplete, with
// a warning that names the model.
RecognitionResult decode_gpu_segment(const GpuSherpaRuntime& runtime, std::span<const float> samples);

}  // namespace murmlet
