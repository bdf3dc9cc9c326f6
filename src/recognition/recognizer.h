#pragma once
// The application's recognizer for one model id: the client of a recognition worker that has
// loaded the model. The native engines are built only inside a worker, by the recognizer factory
// (recognition/native_recognizer.h); nothing here names an engine.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "recognition/worker_client.h"

namespace murmlet {

// A recognition worker holds the model; streams talk to it through the connection.
struct Recognizer {
  WorkerConnection connection;
};

std::string_view recognizer_model_id(const Recognizer& recognizer);

// A worker is started and loads the model; a failed first load is tried once more ("load-retry")
// unless the cancel flag is set. A failure leaves no worker behind. Inside a recognition worker,
// which builds its engine in place, no other worker is started: "A recognition worker builds its
// engine in place."
Result<Recognizer> load_recognizer(const std::filesystem::path& model_root, std::string_view model_id,
                                   const std::atomic<bool>& cancel_flag, const Clock& clock = system_clock());

// Shuts the worker down ("drop-start", Shutdown with 2 s, kill and reap, "drop-complete").
void drop_recognizer(Recognizer& recognizer);

// Stateless linear conversion of a whole buffer of mono samples to 16 kHz: floor(count / d)
// samples for d = rate / 16,000; a rate of 0 or 16,000 gives a copy. Streams use the streaming
// resampler instead, which keeps its place across chunks.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace murmlet
