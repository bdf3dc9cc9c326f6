#pragma once
// The recognition worker: the whole life of a process started with --recognition-worker. It
// connects back to its owner, proves itself with the one-time token, loads exactly one model and
// then serves recognition sessions one after another until it is told to shut down or something
// fails. It prints nothing and logs nothing: the owner learns of a failure from the closed
// connection and the exit status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmlet {

// Seconds of pushed audio between interim updates: the live preview refreshes more often.
inline constexpr double kWorkerUpdateIntervalSeconds = 0.65;
inline constexpr double kLivePreviewUpdateIntervalSeconds = 0.1;
inline constexpr std::uint64_t kWorkerIdleReadTimeoutSeconds = 86'400;
inline constexpr std::uint64_t kWorkerSocketTimeoutSeconds = 15;

// The argument after the flag when it is present and valid UTF-8.
std::optional<std::string> parse_worker_endpoint(const std::optional<std::string>& argument);

// Connects to the owner's listening socket at `endpoint` and serves it. A failure handed in
// (the entry found no endpoint) is returned unchanged without any connection attempt. The
// process entry turns any failure into exit status 70 and success into 0.
Result<void> run_recognition_worker(Result<std::string> endpoint);

// Sets the process environment the ONNX-based engines read (MOONSHINE_ORT_SINGLE_THREAD=1). The
// application calls it once before the shell exists, so that every worker it starts inherits it,
// and the recognition worker for itself, while each process still has a single thread: setenv is
// not safe while other threads read the environment.
void prepare_recognition_environment();

}  // namespace murmlet
