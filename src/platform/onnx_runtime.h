#pragma once
// ONNX Runtime loaded at run time from its shared library through its C API entry
// `OrtGetApiBase`, and one model run on the CPU with float tensors. ONNX Runtime's own types stay
// inside onnx_runtime.cpp, which declares the few entries of the C API it calls.

#include <cstdint>
#include <expected>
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

// An ONNX Runtime environment before it is put in place: the library it comes from, its name and
// whether its log is discarded.
struct OnnxEnvironmentBuilder {
  OnnxRuntime runtime;
  std::string name = "murmlet";
  bool discard_log = false;
};

// Loads ONNX Runtime from `library_path` (through OrtGetApiBase, API version 17, the first with a
// session log handler) and returns a fresh builder.
Result<OnnxEnvironmentBuilder> open_onnx_runtime_environment(const std::filesystem::path& library_path);

struct OnnxEnvironment;  // a created environment and its library

// Creates the environment and makes it the process-wide one, in place of any earlier one (which
// lives on as long as a session made in it).
Result<void> commit_onnx_runtime_environment(const OnnxEnvironmentBuilder& builder);

// The process-wide environment; null before the first commit.
std::shared_ptr<const OnnxEnvironment> committed_onnx_runtime_environment();

// How a session is set up: each step is checked, and the first that ONNX Runtime refuses is the
// failure.
struct OnnxSessionSettings {
  bool discard_log = false;
  bool require_cpu_provider = false;  // registered explicitly, so that its failure is an error
  int intra_op_threads = 1;
  int inter_op_threads = 1;
};

struct OnnxSessionHandle;  // the session, its environment and library
struct OnnxSession {
  std::shared_ptr<OnnxSessionHandle> handle;
};

// Which step of creating a session failed, and ONNX Runtime's text.
enum class OnnxSessionStep {
  environment,
  options,
  log_handler,
  cpu_provider,
  intra_op_threads,
  inter_op_threads,
  model
};
struct OnnxSessionFailure {
  OnnxSessionStep step = OnnxSessionStep::environment;
  std::string text;
};

// A session of the model file `model` in the committed environment.
std::expected<OnnxSession, OnnxSessionFailure> create_onnx_session(const std::filesystem::path& model,
                                                                   const OnnxSessionSettings& settings);

// ONNX element types by their numbers in ONNX.
enum class OnnxElementType : int { undefined = 0, float32 = 1, int32 = 6, int64 = 7 };

// One input or output as the session declares it. A dynamic dimension is -1.
struct OnnxValueInfo {
  std::string name;
  bool is_tensor = false;
  int element_type = 0;  // an OnnxElementType number, or another ONNX one
  std::vector<std::int64_t> dimensions;
};

Result<std::vector<OnnxValueInfo>> onnx_session_inputs(const OnnxSession& session);
Result<std::vector<OnnxValueInfo>> onnx_session_outputs(const OnnxSession& session);

// One 64-bit integer input of a session run; the values are read, never copied.
struct OnnxInt64Input {
  std::string name;
  std::vector<std::int64_t> shape;
  std::span<const std::int64_t> values;
};

// One 32-bit float input of a session run; the values are read, never copied.
struct OnnxFloatInput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::span<const float> values;
};

// One output as the run gave it. The values of a 32-bit float tensor are read where ONNX Runtime
// put them, never copied: they stay valid as long as the run's OnnxRunOutputs.
struct OnnxOutput {
  std::string name;
  bool is_tensor = false;
  int element_type = 0;
  std::vector<std::int64_t> shape;
  std::span<const float> values;  // empty unless 32-bit floats
};

struct OnnxRunValues;  // the run's output values and their session, released with the last holder
struct OnnxRunOutputs {
  std::vector<OnnxOutput> outputs;  // in the order asked for
  std::shared_ptr<const OnnxRunValues> values;
};

enum class OnnxRunStep { inputs, run, outputs };
struct OnnxRunFailure {
  OnnxRunStep step = OnnxRunStep::run;
  std::string text;
};

// Runs the session once with `inputs` and returns the outputs named in `outputs`, in that order.
std::expected<OnnxRunOutputs, OnnxRunFailure> run_onnx_session(const OnnxSession& session,
                                                               std::span<const OnnxInt64Input> inputs,
                                                               std::span<const std::string> outputs);

// The same with 32-bit float inputs beside the 64-bit integer ones.
std::expected<OnnxRunOutputs, OnnxRunFailure> run_onnx_session(const OnnxSession& session,
                                                               std::span<const OnnxFloatInput> float_inputs,
                                                               std::span<const OnnxInt64Input> integer_inputs,
                                                               std::span<const std::string> outputs);

}  // namespace murmlet::platform
