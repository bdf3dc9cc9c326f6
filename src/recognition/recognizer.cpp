/*
 * Starts the application's side of a recognition worker, gives out its model id, shuts it down,
 * and converts whole buffers to 16 kHz. The WorkerConnection inside the Recognizer is the state
 * the worker functions share: load_recognizer fills it and passes it to the worker calls, and
 * drop_recognizer needs nothing else. resample_to_16k keeps no state and does not touch the
 * connection.
 */
#include "recognition/recognizer.h"

#include <cmath>

#include "recognition/shared/worker_mode.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {
namespace {

constexpr double kRecognizerSampleRate = 16'000.0;

}  // namespace

std::string_view recognizer_model_id(const Recognizer& recognizer) { return recognizer.connection.model_id; }

Result<Recognizer> load_recognizer(const std::filesystem::path& model_root, std::string_view model_id,
                                   const std::atomic<bool>& cancel_flag, const Clock& clock) {
  // Checked before a connection exists, so a refused call has nothing to shut down.
  if (inside_recognition_worker()) return fail("A recognition worker builds its engine in place.");
  Recognizer client{.connection =
                        WorkerConnection{.model_root = model_root, .model_id = std::string(model_id), .clock = clock}};
  WorkerConnection& connection = client.connection;
  if (load_model_in_worker(connection, cancel_flag)) return client;
  // The first failure's text is dropped: only the outcome of the second attempt is reported.
  Result<void> second = check_wait_deadline(cancel_flag, wait_deadline_after(clock, kRecognitionLaunchTimeout));
  // When this check fails, no second load is tried and the check's own error is what the caller
  // gets.
  if (second) {
    connection.load_retried = true;
    record_recognition_event("load-retry", connection.model_id, 0, 0, 0, 1);
    second = load_model_in_worker(connection, cancel_flag);
  }
  if (!second) {
    shut_down_recognition_worker(connection);
    return std::unexpected(std::move(second.error()));
  }
  return client;
}

void drop_recognizer(Recognizer& recognizer) { shut_down_recognition_worker(recognizer.connection); }

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty()) return {};
  if (rate == 0 || rate == 16'000) return std::vector<float>(samples.begin(), samples.end());
  const double step = static_cast<double>(rate) / kRecognizerSampleRate;
  const auto count = samples.size();
  // Rounding down drops a partial last step: 100 samples at 48,000 Hz have a step of 3 and give 33
  // outputs.
  const auto length = static_cast<std::size_t>(std::floor(static_cast<double>(count) / step));
  std::vector<float> output(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double position = step * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(std::floor(position));
    const float a = k < count ? samples[k] : 0.0f;
    // The last input sample has no right neighbour and is held. At 8,000 Hz the step is 0.5, so
    // {0, 1} becomes 0, 0.5, 1, 1.
    const float b = k + 1 < count ? samples[k + 1] : a;
    output[i] = a + (b - a) * static_cast<float>(position - static_cast<double>(k));
  }
  return output;
}

}  // namespace murmlet
