#pragma once
// ONNX Runtime's C API as its documentation gives it (onnxruntime_c_api.h), declared once for
// every binding that calls it, since the runtime ships no header. OrtApiBase holds GetApi and
// GetVersionString; OrtApi is a table of function pointers that only ever grows at its end, so an
// entry's index is the same in every version that has it. The table below is append-only: each
// index is fixed once, and tests check every one against the carried library. Only the .cpp
// files of runtime bindings include this header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/native_library.h"

namespace murmlet::platform {

namespace ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;

struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFunction = const OrtApiBase* (*)();

inline constexpr int kLoggingLevelWarning = 2;  // ORT_LOGGING_LEVEL_WARNING
inline constexpr int kElementFloat = 1;         // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
inline constexpr int kElementInt32 = 6;         // ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32
inline constexpr int kElementInt64 = 7;         // ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64
inline constexpr int kOnnxTypeTensor = 1;       // ONNX_TYPE_TENSOR
inline constexpr int kArenaAllocator = 1;       // OrtArenaAllocator
inline constexpr int kDeviceAllocator = 0;      // OrtDeviceAllocator
inline constexpr int kMemTypeDefault = 0;       // OrtMemTypeDefault
inline constexpr int kExecutionSequential = 0;  // ORT_SEQUENTIAL

// Indices into OrtApi.
enum ApiSlot : std::size_t {
  kCreateStatus = 0,
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateEnvWithCustomLogger = 4,
  kCreateSession = 7,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionExecutionMode = 13,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputTypeInfo = 33,
  kSessionGetOutputTypeInfo = 34,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kCastTypeInfoToTensorInfo = 55,
  kGetOnnxTypeFromTypeInfo = 56,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTypeInfo = 98,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kAddSessionConfigEntry = 130,
  kSetUserLoggingFunction = 266,  // API version 17 and later
};

// Every declared entry with the name of the function that implements it in the library.
inline constexpr std::array<std::pair<ApiSlot, std::string_view>, 39> kApiSlotNames = {{
    {kCreateStatus, "CreateStatus"},
    {kGetErrorMessage, "GetErrorMessage"},
    {kCreateEnv, "CreateEnv"},
    {kCreateEnvWithCustomLogger, "CreateEnvWithCustomLogger"},
    {kCreateSession, "CreateSession"},
    {kCreateSessionFromArray, "CreateSessionFromArray"},
    {kRun, "Run"},
    {kCreateSessionOptions, "CreateSessionOptions"},
    {kSetSessionExecutionMode, "SetSessionExecutionMode"},
    {kSetIntraOpNumThreads, "SetIntraOpNumThreads"},
    {kSetInterOpNumThreads, "SetInterOpNumThreads"},
    {kSessionGetInputCount, "SessionGetInputCount"},
    {kSessionGetOutputCount, "SessionGetOutputCount"},
    {kSessionGetInputTypeInfo, "SessionGetInputTypeInfo"},
    {kSessionGetOutputTypeInfo, "SessionGetOutputTypeInfo"},
    {kSessionGetInputName, "SessionGetInputName"},
    {kSessionGetOutputName, "SessionGetOutputName"},
    {kCreateTensorWithDataAsOrtValue, "CreateTensorWithDataAsOrtValue"},
    {kGetTensorMutableData, "GetTensorMutableData"},
    {kCastTypeInfoToTensorInfo, "CastTypeInfoToTensorInfo"},
    {kGetOnnxTypeFromTypeInfo, "GetOnnxTypeFromTypeInfo"},
    {kGetTensorElementType, "GetTensorElementType"},
    {kGetDimensionsCount, "GetDimensionsCount"},
    {kGetDimensions, "GetDimensions"},
    {kGetTensorShapeElementCount, "GetTensorShapeElementCount"},
    {kGetTensorTypeAndShape, "GetTensorTypeAndShape"},
    {kCreateCpuMemoryInfo, "CreateCpuMemoryInfo"},
    {kAllocatorFree, "AllocatorFree"},
    {kGetAllocatorWithDefaultOptions, "GetAllocatorWithDefaultOptions"},
    {kReleaseEnv, "ReleaseEnv"},
    {kReleaseStatus, "ReleaseStatus"},
    {kReleaseMemoryInfo, "ReleaseMemoryInfo"},
    {kReleaseSession, "ReleaseSession"},
    {kReleaseValue, "ReleaseValue"},
    {kReleaseTypeInfo, "ReleaseTypeInfo"},
    {kReleaseTensorTypeAndShapeInfo, "ReleaseTensorTypeAndShapeInfo"},
    {kReleaseSessionOptions, "ReleaseSessionOptions"},
    {kAddSessionConfigEntry, "AddSessionConfigEntry"},
    {kSetUserLoggingFunction, "SetUserLoggingFunction"},
}};

// The logging callback of CreateEnvWithCustomLogger and SetUserLoggingFunction: parameter,
// severity, category, log id, code location, message.
using LoggingFunction = void (*)(void*, int, const char*, const char*, const char*, const char*);

// Exported beside OrtGetApiBase rather than in the table.
inline constexpr std::string_view kAppendCpuProviderSymbol = "OrtSessionOptionsAppendExecutionProvider_CPU";
using AppendCpuProviderFunction = OrtStatus* (*)(OrtSessionOptions*, int use_arena);

}  // namespace ort

// An open ONNX Runtime library and the API table taken from it.
struct OnnxRuntimeLibrary {
  NativeLibrary native;  // closed last, after every entry taken from it
  const void* const* api = nullptr;

  template <typename Function>
  Function entry(ort::ApiSlot slot) const {
    return reinterpret_cast<Function>(const_cast<void*>(api[slot]));
  }
};

// The text of a status, which is released; empty for success (a null status).
inline std::string take_status_message(const OnnxRuntimeLibrary& library, ort::OrtStatus* status) {
  if (status == nullptr) return {};
  const char* message = library.entry<const char* (*)(const ort::OrtStatus*)>(ort::kGetErrorMessage)(status);
  std::string text = message == nullptr ? std::string() : std::string(message);
  library.entry<void (*)(ort::OrtStatus*)>(ort::kReleaseStatus)(status);
  return text;
}

// An ONNX Runtime object released with its release entry when it goes out of scope.
template <typename Object>
struct OrtOwned {
  const OnnxRuntimeLibrary* library = nullptr;
  ort::ApiSlot release{};
  Object* object = nullptr;
  OrtOwned(const OnnxRuntimeLibrary& owner, ort::ApiSlot slot) : library(&owner), release(slot) {}
  OrtOwned(OrtOwned&& other) noexcept
      : library(other.library), release(other.release), object(std::exchange(other.object, nullptr)) {}
  OrtOwned(const OrtOwned&) = delete;
  OrtOwned& operator=(const OrtOwned&) = delete;
  OrtOwned& operator=(OrtOwned&&) = delete;
  ~OrtOwned() {
    if (object != nullptr) library->entry<void (*)(Object*)>(release)(object);
  }
};

}  // namespace murmlet::platform
