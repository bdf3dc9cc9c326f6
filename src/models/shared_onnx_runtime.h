#pragma once
// The two files of the shared ONNX Runtime that the punctuation packages install into
// "optional/sherpa-runtime" and the diarization model keeps a copy of in its own folder; where
// the workers load it from is onnx_runtime_library_path (text_runtime.h).

#include <string_view>
#include <vector>

#include "models/model_verification.h"

namespace murmlet {

inline constexpr std::string_view kOnnxRuntimeLibraryName = "libonnxruntime.1.28.2.dylib";
inline constexpr std::string_view kOnnxRuntimeLicenceName = "ONNXRUNTIME-LICENSE";

// The library and its licence, with the pins in force, in that order.
std::vector<ExpectedFile> shared_onnx_runtime_files();

}  // namespace murmlet
