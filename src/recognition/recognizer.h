#pragma once
// A loaded speech engine for one model id. In the application it is always the client of a
// recognition worker that has loaded the model; the native engines are built only inside a
// worker, by the recognizer factory.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "recognition/engines/gpu_asr.h"
#include "recognition/engines/mac_speech_engine.h"
#include "recognition/engines/moonshine_engine.h"
#include "recognition/engines/sherpa_runtime.h"
#include "recognition/worker_client.h"

namespace murmlet {

// A recognition worker holds the model; streams talk to it through the connection.
struct WorkerClientRecognizer {
  WorkerConnection connection;
};

// The in-process engines, built only inside a worker, are the other alternatives: Moonshine, the
// optional CPU sherpa-onnx runtime, the GPU runtime and the Local Metal engine.
using Recognizer = std::variant<WorkerClientRecognizer, MoonshineRecognizer, OptionalSherpaRuntime, GpuSherpaRuntime,
                                LocalMetalRecognizer>;

std::string_view recognizer_model_id(const Recognizer& recognizer);

// Set once by the worker entry before it builds its recognizer: from then on load_recognizer
// builds the engine in this process.
void mark_inside_recognition_worker();
bool inside_recognition_worker();

// The native engine for `model_id` under `model_root`, in this process (a worker's).
Result<Recognizer> build_recognizer(const std::filesystem::path& model_root, std::string_view model_id);

// Inside a worker: build_recognizer. Otherwise a worker client: a worker is started and loads the
// model; a failed first load is tried once more ("load-retry") unless the cancel flag is set. A
// failure leaves no worker behind.
Result<Recognizer> load_recognizer(const std::filesystem::path& model_root, std::string_view model_id,
                                   const std::atomic<bool>& cancel_flag, const Clock& clock = system_clock());

// Releases everything the recognizer holds: a worker client shuts its worker down ("drop-start",
// Shutdown with 2 s, kill and reap, "drop-complete"); a sherpa-onnx runtime destroys its detector
// and recognizer, closes its libraries, stops its speech server and frees its strings; the Local
// Metal engine frees its whisper.cpp state and context or stops its speech server.
void drop_recognizer(Recognizer& recognizer);

// Stateless linear conversion of a whole buffer of mono samples to 16 kHz: floor(count / d)
// samples for d = rate / 16,000; a rate of 0 or 16,000 gives a copy. Streams use the streaming
// resampler instead, which keeps its place across chunks.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace murmlet
