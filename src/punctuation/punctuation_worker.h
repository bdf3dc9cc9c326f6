#pragma once
// The punctuation worker: the whole life of a process started with --punctuation-worker.

#include <optional>
#include <string>
#include <string_view>

namespace murmlet {

// Argument 1 of a process that is to be the punctuation worker.
inline constexpr std::string_view kPunctuationWorkerFlag = "--punctuation-worker";

// Serves the owner listening at `endpoint` (token from MURMLET_PUNCTUATION_TOKEN) and returns
// when the connection ends or fails; returns at once without an endpoint. The process entry
// exits with status 1 afterwards in every case, so there is no result.
void run_punctuation_worker(const std::optional<std::string>& endpoint);

}  // namespace murmlet
