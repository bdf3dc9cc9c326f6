#pragma once
// The native runtimes this installation carries. The macOS product downloads llama.cpp's server
// and ONNX Runtime into the models folder as release archives; on this platform the installation
// brings them: scripts/install-deps builds llama.cpp's server from source and unpacks ONNX
// Runtime and sherpa-onnx into a vendor folder, and the build records where. A model install's
// runtime step then finds the runtime present and downloads nothing. These files are part of the
// installation and trusted as such; native code from the models folder or an override is not.

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

namespace murmlet::platform {

struct NativeRuntimes {
  // The folder of llama.cpp's server and the libraries it loads; empty when none is carried.
  std::filesystem::path llama_dir;
  // ONNX Runtime 1.28.2 (C API versions 1 to 28) and sherpa-onnx's C API library beside it.
  std::filesystem::path onnx_runtime_library;
  std::filesystem::path sherpa_onnx_library;
};

// The files of the carried llama.cpp runtime that must all be there: the server and its shared
// libraries (the macOS release has a Metal library in place of libggml.so's back-end loader).
inline constexpr std::array<std::string_view, 6> kLlamaRuntimeFileNames = {
    "llama-server", "libggml.so", "libggml-base.so", "libggml-cpu.so", "libllama.so", "libllama-server-impl.so",
};

// The runtimes recorded by the build, unless a test put others in place.
std::shared_ptr<const NativeRuntimes> installed_native_runtimes();

// Puts `runtimes` in place for the whole process and returns what it replaces. For tests (a
// stand-in server, or no carried runtime to exercise the download path).
std::shared_ptr<const NativeRuntimes> replace_installed_native_runtimes(NativeRuntimes runtimes);
void restore_installed_native_runtimes(std::shared_ptr<const NativeRuntimes> previous);

}  // namespace murmlet::platform
