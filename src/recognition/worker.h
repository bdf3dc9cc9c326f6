#pragma once
// The recognition worker: the whole life of a process started with --recognition-worker.

#include <string>

#include "base/result.h"

namespace murmlet {

// Connects to the owner's listening socket at `endpoint` and serves it. A failure handed in
// (the entry found no endpoint) is returned unchanged without any connection attempt. The
// process entry turns any failure into exit status 70 and prints nothing: the owner learns of
// it from the closed connection and the status.
Result<void> run_recognition_worker(Result<std::string> endpoint);

}  // namespace murmlet
