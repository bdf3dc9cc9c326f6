#pragma once
// Silero voice-activity detection: one inference of the pinned Silero model per 512-sample frame
// of 16 kHz audio, its recurrent state carried from frame to frame, the checks on what the model
// returns, and the fall-back to energy sectioning after a failure. The pinned load binds ONNX
// Runtime once per process (a registry under one lock) and builds one session from the model's
// bytes; ONNX Runtime's types stay inside mac_vad.cpp.
//
// Ownership: a SileroSession keeps its runtime (library, API table, environment) alive; an input
// tensor keeps the samples it was made from, which ONNX Runtime reads but does not own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/onnx_runtime.h"

namespace murmlet {

inline constexpr std::size_t kSileroFrameSamples = 512;
inline constexpr std::size_t kSileroStateValues = 128;  // shape [2, 1, 64]
inline constexpr std::string_view kSileroEnvironmentName = "murmlet-silero";
inline constexpr std::uint32_t kSileroOrtApiVersion = 17;

struct SileroRuntime;  // the bound library, its API table and the process's Silero environment
struct SileroSession;  // one inference session over the pinned model

struct SileroFrameState {
  std::shared_ptr<SileroSession> session;
  std::array<float, kSileroFrameSamples> frame{};
  std::array<float, kSileroStateValues> hidden{};  // h
  std::array<float, kSileroStateValues> cell{};    // c
  std::size_t position = 0;                        // the next free place in the frame
  bool failed = false;                             // sticky for the stream
};

// A fresh state for a stream that begins: zero frame and state, position 0.
SileroFrameState begin_silero_stream(std::shared_ptr<SileroSession> session);

// Takes one sample; the frame's speech probability when it completes a frame. After the first
// failure every sample is refused with "Silero failed for this recording; use energy sectioning.".
Result<std::optional<float>> push_silero_sample(SileroFrameState& state, float sample);

// One inference over the whole frame. h and c change only when every check has passed.
Result<float> run_silero_vad(SileroFrameState& state);

// What a Local Metal recognizer keeps of Silero: its session while Silero works, the sectioning
// method label, and why Silero stopped.
struct SileroSectioning {
  std::shared_ptr<SileroSession> session;
  std::string sectioning_method;
  std::optional<std::string> silero_failure;
};

// Drops the session (later streams section by energy), relabels "silero" as "energy" and keeps
// `error` as the Silero failure, replacing an earlier one.
void fall_back_to_energy_sectioning(SileroSectioning& engine, std::string error);

// An ONNX Runtime float tensor in CPU memory over samples it owns.
struct OnnxInputTensor;
struct OnnxInputTensorRelease {
  void operator()(OnnxInputTensor* tensor) const;
};
using OwnedOnnxInputTensor = std::unique_ptr<OnnxInputTensor, OnnxInputTensorRelease>;

// A tensor of `shape` (2 or 3 dimensions) that takes `samples` without copying them. The error,
// without a prefix, when the element count (negative dimensions counting as 0) differs: "Cannot
// create a tensor from raw data; shape [2, 1, 64] (128 elements) is different from the length of
// the data provided (127 elements)", or the runtime's own text.
Result<OwnedOnnxInputTensor> create_tensor_from_samples(const platform::OnnxRuntime& runtime,
                                                        std::span<const std::int64_t> shape,
                                                        std::vector<float> samples);
std::span<const std::int64_t> tensor_shape(const OnnxInputTensor& tensor);
std::span<const float> tensor_samples(const OnnxInputTensor& tensor);

// "Silero returned invalid <name> shape or data." unless the tensor has exactly that shape and
// element count and only finite values.
Result<void> check_silero_output(std::string_view name, std::span<const std::int64_t> expected_shape,
                                 std::size_t expected_elements, const platform::OnnxTensor& tensor);

// "Silero returned an invalid speech probability." unless finite and within [0, 1].
Result<void> check_speech_probability(float value);

// Binds the ONNX Runtime library at `library` as the process's Silero runtime, once: a later call
// with the same path reuses it, another path is refused until the worker restarts.
Result<std::shared_ptr<const SileroRuntime>> bind_silero_runtime(const std::filesystem::path& library);

// A session over the model's bytes: one intra-op and one inter-op thread, sequential execution,
// no spinning. The graph is not checked against the pinned schema here.
Result<std::shared_ptr<SileroSession>> create_silero_session(std::shared_ptr<const SileroRuntime> runtime,
                                                             std::span<const std::uint8_t> model);

// The session's inputs and outputs against the fixed schema: x [1, 512], h and c [2, 1, 64] in;
// prob [1, 1], new_h and new_c [2, 1, 64] out, all 32-bit floats.
Result<void> check_silero_schema(const SileroSession& session);

// The pinned load of the recognizer factory: the model file of silero_model_path against its
// size and SHA-256 pins; the installation's ONNX Runtime where it carries one, else the pinned
// library of the speech-vad folder; the session, its schema and a first inference on a zeroed
// state.
Result<std::shared_ptr<SileroSession>> load_pinned_silero(const std::filesystem::path& model_root);

}  // namespace murmlet
