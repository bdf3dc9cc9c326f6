#pragma once
// Native libraries loaded at run time with the dynamic loader, and their functions looked up by
// exported C name. Function pointers taken from a library are valid only while it is open, so
// each runtime keeps its NativeLibrary next to its function table.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmlet::platform {

// An open handle of the dynamic loader, closed when its owner drops it.
struct NativeLibraryHandleCloser {
  void operator()(void* handle) const;
};
struct NativeLibrary {
  std::unique_ptr<void, NativeLibraryHandleCloser> handle;
};

enum class NativeBindFailure {
  open,      // dlopen answered null
  symbol,    // dlsym answered null with a loader text
  c_string,  // a path or name holding a NUL byte
};

struct NativeBindError {
  NativeBindFailure failure = NativeBindFailure::open;
  std::string text;  // the loader's own text, or one of the fixed texts below
};

inline constexpr std::string_view kOpenFailedWithoutText = "dlopen failed, but system did not report the error";
inline constexpr std::string_view kSymbolFailedWithoutText = "dlsym failed, but system did not report the error";
inline constexpr std::string_view kNulInsideText = "could not create a C string from bytes";
inline constexpr std::string_view kNulBeforeTrailingNulText =
    "could not create a C string from bytes with trailing null";

template <typename T>
using BindResult = std::expected<T, NativeBindError>;

// dlopen(path, RTLD_LAZY | RTLD_LOCAL). A path holding a NUL byte never reaches the loader.
BindResult<NativeLibrary> open_native_library(std::string_view path);

// The address `name` has in `library`. A symbol that exists with the value null is returned as
// null; callers that need a function use bind_required_native_symbol.
BindResult<void*> bind_native_symbol(const NativeLibrary& library, std::string_view name);

// As bind_native_symbol, but a null address is a failed lookup: calling it would crash the
// process that loaded the library.
BindResult<void*> bind_required_native_symbol(const NativeLibrary& library, std::string_view name);

// The file name this platform gives the shared library that macOS names `macos_name`: a name
// ending in ".dylib" ends in ".so" here; any other name is returned as it stands.
std::string native_library_file_name(std::string_view macos_name);

// Whether `name` is a shared library's file name on this platform.
bool is_native_library_file_name(std::string_view name);

// The display text of `error`; callers put their own message around it.
std::string format_runtime_load_error(const NativeBindError& error);

// The functions every runtime needs, in the order they are resolved.
inline constexpr std::array<std::string_view, 1> kOnnxRuntimeSymbols = {"OrtGetApiBase"};
inline constexpr std::array<std::string_view, 18> kSherpaOnnxCpuSymbols = {
    "SherpaOnnxCreateOfflineRecognizer",
    "SherpaOnnxDestroyOfflineRecognizer",
    "SherpaOnnxCreateOfflineStream",
    "SherpaOnnxDestroyOfflineStream",
    "SherpaOnnxAcceptWaveformOffline",
    "SherpaOnnxDecodeOfflineStream",
    "SherpaOnnxGetOfflineStreamResult",
    "SherpaOnnxDestroyOfflineRecognizerResult",
    "SherpaOnnxCreateVoiceActivityDetector",
    "SherpaOnnxDestroyVoiceActivityDetector",
    "SherpaOnnxVoiceActivityDetectorAcceptWaveform",
    "SherpaOnnxVoiceActivityDetectorEmpty",
    "SherpaOnnxVoiceActivityDetectorDetected",
    "SherpaOnnxVoiceActivityDetectorPop",
    "SherpaOnnxVoiceActivityDetectorFront",
    "SherpaOnnxDestroySpeechSegment",
    "SherpaOnnxVoiceActivityDetectorFlush",
    "SherpaOnnxVoiceActivityDetectorReset",
};
// The GPU runtime never asks whether speech is being detected.
inline constexpr std::array<std::string_view, 17> kSherpaOnnxGpuSymbols = {
    "SherpaOnnxCreateOfflineRecognizer",
    "SherpaOnnxDestroyOfflineRecognizer",
    "SherpaOnnxCreateOfflineStream",
    "SherpaOnnxDestroyOfflineStream",
    "SherpaOnnxAcceptWaveformOffline",
    "SherpaOnnxDecodeOfflineStream",
    "SherpaOnnxGetOfflineStreamResult",
    "SherpaOnnxDestroyOfflineRecognizerResult",
    "SherpaOnnxCreateVoiceActivityDetector",
    "SherpaOnnxDestroyVoiceActivityDetector",
    "SherpaOnnxVoiceActivityDetectorAcceptWaveform",
    "SherpaOnnxVoiceActivityDetectorEmpty",
    "SherpaOnnxVoiceActivityDetectorPop",
    "SherpaOnnxVoiceActivityDetectorFront",
    "SherpaOnnxDestroySpeechSegment",
    "SherpaOnnxVoiceActivityDetectorFlush",
    "SherpaOnnxVoiceActivityDetectorReset",
};
inline constexpr std::array<std::string_view, 10> kMoonshineSymbols = {
    "moonshine_get_version",       "moonshine_load_transcriber_from_files",
    "moonshine_free_transcriber",  "moonshine_create_stream",
    "moonshine_free_stream",       "moonshine_start_stream",
    "moonshine_stop_stream",       "moonshine_transcribe_add_audio_to_stream",
    "moonshine_transcribe_stream", "moonshine_error_to_string",
};
inline constexpr std::array<std::string_view, 21> kTranscribeSymbols = {
    "transcribe_version",
    "transcribe_version_commit",
    "transcribe_abi_struct_size",
    "transcribe_abi_struct_align",
    "transcribe_init_backends",
    "transcribe_backend_available",
    "transcribe_device_count",
    "transcribe_device_get",
    "transcribe_device_info_init",
    "transcribe_device_get_info",
    "transcribe_model_load_params_init",
    "transcribe_model_load_file",
    "transcribe_session_params_init",
    "transcribe_session_init",
    "transcribe_model_backend",
    "transcribe_model_free",
    "transcribe_session_free",
    "transcribe_run_params_init",
    "transcribe_run",
    "transcribe_full_text",
    "transcribe_was_truncated",
};

// A failed lookup in a required set: the symbol and the binding's error.
struct MissingNativeSymbol {
  std::string_view symbol;
  NativeBindError error;
};

// A bound address kept as the function pointer type of `slot`.
template <typename Function>
void take_symbol(Function& slot, void* address) {
  slot = reinterpret_cast<Function>(address);
}

// Every symbol of `names`, in order, as required functions; the first failure stops.
std::expected<std::vector<void*>, MissingNativeSymbol> bind_native_symbols(const NativeLibrary& library,
                                                                           std::span<const std::string_view> names);

}  // namespace murmlet::platform
