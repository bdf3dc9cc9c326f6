#include "models/shared_onnx_runtime.h"

#include <string>

#include "models/model_pins.h"

namespace murmlet {

namespace {

// Pinned by their paths inside the ONNX Runtime release archive, so that every folder holding a
// copy of a file checks it against the same pin.
constexpr std::string_view kLibraryPin = "onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib";
constexpr std::string_view kLicencePin = "onnxruntime-osx-arm64-1.28.2/LICENSE";

}  // namespace

std::vector<ExpectedFile> shared_onnx_runtime_files() {
  auto pins = current_model_pins();
  FilePin library = find_file_pin(*pins, kLibraryPin).value_or(FilePin{});
  FilePin licence = find_file_pin(*pins, kLicencePin).value_or(FilePin{});
  return {
      {std::string(kOnnxRuntimeLibraryName), library.size_bytes, library.sha256},
      {std::string(kOnnxRuntimeLicenceName), licence.size_bytes, licence.sha256},
  };
}

}  // namespace murmlet
