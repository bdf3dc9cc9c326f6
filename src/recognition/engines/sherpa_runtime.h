#pragma once
// sherpa-onnx's C API loaded at run time: the optional CPU runtime with its offline recognizer (or
// a local speech server in its place for a Qwen3-ASR GGUF model) and its Silero voice-activity
// detector, the configuration strings that must outlive them, one decode of a buffer on a fresh
// stream, and the section decoding of Qwen3-ASR with its one retry on the three engines (the
// local speech server, the optional CPU runtime and the GPU runtime).
//
// Ownership: a runtime's handles are destroyed before its strings are freed and its library is
// closed (member order); nothing that points into the library or the strings outlives them.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "platform/native_library.h"
#include "recognition/engines/llama_asr.h"
#include "recognition/engines/sherpa.h"
#include "recognition/engines/speech_completion.h"
#include "recognition/shared/recognition_result.h"

namespace murmlet {

namespace sherpa_onnx {
// The bound functions with the recognizer and detector they made (sherpa_onnx_api.h).
struct Handles;
struct HandlesRelease {
  void operator()(Handles* handles) const;  // destroys the detector, then the recognizer
};
}  // namespace sherpa_onnx
using SherpaOnnxHandles = std::unique_ptr<sherpa_onnx::Handles, sherpa_onnx::HandlesRelease>;

// Owned NUL-terminated strings whose addresses stay put while the list lives: sherpa-onnx's
// configuration records hold raw pointers.
struct CStringKeepAlive {
  std::deque<std::string> strings;
};

// "Model path is not valid UTF-8." / "Model path contains an invalid null byte.".
Result<std::string> model_path_to_cstring(std::string_view path);
Result<const char*> push_model_path_cstring(CStringKeepAlive& keep_alive, const std::filesystem::path& path);
const char* push_static_cstring(CStringKeepAlive& keep_alive, std::string_view text);

// The library file of a sherpa-onnx runtime folder, in this platform's spelling.
inline constexpr std::string_view kSherpaOnnxLibraryName = "libsherpa-onnx-c-api.so";

struct OptionalSherpaRuntime {
  platform::NativeLibrary library;
  CStringKeepAlive strings;
  std::optional<LocalSpeechServer> server;  // a Qwen3-ASR GGUF model only, in place of the recognizer
  SherpaOnnxHandles handles;                // the 18 functions, the recognizer (absent with a server), the detector
  std::string model_id;
};

// Inside the recognition worker: refuses a CUDA id before touching any file, checks the install
// with verification on, finds the library (the installation's own sherpa-onnx, else the runtime
// folder's, opened only after it matches its pin) and binds it.
Result<OptionalSherpaRuntime> load_optional_sherpa_runtime(const std::filesystem::path& model_root,
                                                           std::string_view model_id);

// The steps after the library is open: the 18 symbols, both configurations, the recognizer or
// the server, and the detector. Every failure closes the library and frees the strings.
Result<OptionalSherpaRuntime> bind_optional_sherpa_runtime(platform::NativeLibrary library,
                                                           const std::filesystem::path& model_root,
                                                           std::string_view model_id);

// Destroys the detector and the recognizer, closes the library, stops the server, frees the
// strings; the runtime is empty afterwards.
void release_optional_sherpa_runtime(OptionalSherpaRuntime& runtime);

// "qwen3-asr-1.7b" or a Qwen3-ASR GGUF id.
bool is_qwen3_asr_model(std::string_view model_id);

// One decode of `samples` (16 kHz) on a fresh stream of the runtime's recognizer.
Result<SpeechCompletion> run_optional_sherpa_recognizer(const OptionalSherpaRuntime& runtime,
                                                        std::span<const float> samples);

// The engine a section decode runs on.
enum class QwenSectionEngine { local_server, optional_cpu, gpu };

// The section algorithm with its one retry over `call` (one decode of the section); never fails.
QwenDecodeOutcome decode_qwen3_section_attempts(const std::function<Result<SpeechCompletion>()>& call,
                                                std::size_t sample_count, QwenSectionEngine engine);

// The result the caller gets from an outcome.
RecognitionResult qwen3_section_result(const QwenDecodeOutcome& outcome);

// What the server path adds to attempts and details.
struct SpeechServerIdentity {
  std::uint32_t server_pid = 0;
  std::string backend;
};

// The details object of a section decode that used the algorithm.
json::Record write_qwen3_section_details(const QwenDecodeOutcome& outcome, const RecognitionResult& result,
                                         std::size_t sample_count, QwenSectionEngine engine,
                                         const std::optional<SpeechServerIdentity>& server);
// The details object of a plain decode on the optional CPU runtime.
json::Record write_plain_section_details(const SpeechCompletion& completion, std::size_t sample_count);

// Never fails: a failed decode becomes text (possibly empty), a warning and incomplete.
RecognitionResult decode_qwen3_section_via_server(const LocalSpeechServer& server, std::span<const float> samples,
                                                  json::Record* details);

// The server's decode when the runtime holds one; the algorithm for a Qwen3-ASR model; one plain
// decode otherwise, whose failure is the only error returned.
Result<RecognitionResult> decode_qwen3_section_with_review(const OptionalSherpaRuntime& runtime,
                                                           std::span<const float> samples, json::Record* details);

}  // namespace murmlet
