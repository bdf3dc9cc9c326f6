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
#include "platform/files.h"
#include "recognition/recognition_stream.h"

namespace murmlet {

inline constexpr std::string_view kLivePreviewModelId = "moonshine-tiny-streaming";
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

// Serves session `session` on `stream` until Finish or Abort, each request after
// `last_request_id`, with an interim update after every `update_interval_seconds` of pushed
// audio. The stream is used up when this returns, whatever the outcome.
Result<void> run_recognition_stream(const platform::UniqueFd& socket, RecognitionStream&& stream,
                                    std::uint64_t session, std::uint64_t& last_request_id,
                                    double update_interval_seconds);

}  // namespace murmlet
