#pragma once
// The two files of the shared ONNX Runtime that the punctuation packages install into
// "optional/sherpa-runtime" and the diarization model keeps a copy of in its own folder; where
// the workers load it from is onnx_runtime_library_path (text_models.h).

#include <string_view>
#include <vector>

#include "models/model_verification.h"

namespace murmlet {

inline constexpr std::string_view kOnnxRuntimeLibraryName = "libonnxruntime.1.28.2.dylib";
inline constexpr std::string_view kOnnxRuntimeLicenceName = "ONNXRUNTIME-LICENSE";

// The pin keys of the release archive, of the two members taken from it, and of the Silero voice
// activity model installed beside them.
inline constexpr std::string_view kOnnxRuntimeArchivePin = "onnxruntime-osx-arm64-1.28.2.tgz";
inline constexpr std::string_view kOnnxRuntimeLibraryPin =
    "onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib";
inline constexpr std::string_view kOnnxRuntimeLicencePin = "onnxruntime-osx-arm64-1.28.2/LICENSE";
inline constexpr std::string_view kSileroPin = "silero_vad.onnx";

// The library and its licence, with the pins in force, in that order.
std::vector<ExpectedFile> shared_onnx_runtime_files();

}  // namespace murmlet
