#pragma once
// ONNX Runtime loaded at run time from its shared library through its C API entry
// `OrtGetApiBase`, and one model run on the CPU with float tensors. ONNX Runtime's own types stay
// inside onnx_runtime.cpp, which declares the few entries of the C API it calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace murmlet::platform {

// The C API versions that ONNX Runtime 1.28.2 provides.
inline constexpr std::uint32_t kOldestOnnxRuntimeApi = 1;
inline constexpr std::uint32_t kNewestOnnxRuntimeApi = 28;

struct OnnxRuntimeLibrary;  // the open library and its API table

struct OnnxRuntime {
  std::shared_ptr<const OnnxRuntimeLibrary> library;
  std::string version;  // what the runtime reports, "1.28.2"
  std::uint32_t api_version = 0;
};

// Opens the library at `path` and takes API version `api_version` from it. A version outside 1
// to 28 is refused before the library is asked.
Result<OnnxRuntime> open_onnx_runtime(const std::filesystem::path& path, std::uint32_t api_version);

struct OnnxTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// Loads the model at `model` into a session with `threads` intra-op threads, runs it once with
// `inputs` (float32, by name) and returns every output (float32) in the model's order.
Result<std::vector<OnnxTensor>> run_onnx_model(const OnnxRuntime& runtime, const std::filesystem::path& model,
                                               std::span<const OnnxTensor> inputs, int threads = 1);

}  // namespace murmlet::platform
