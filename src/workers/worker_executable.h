#pragma once
// What the recognition, punctuation and diarization workers share as child processes: the
// executable they are copies of, their start with the standard streams closed off, and their end.

#include <filesystem>

#include "base/result.h"
#include "platform/child_process.h"

namespace murmlet {

// The application executable to start as a worker: the running one when its name without
// extension is exactly "murmlet" or "Murmlet", else "murmlet" or "Murmlet" beside it (beside
// the folder above, when the running program lies in a folder named "deps").
Result<std::filesystem::path> locate_worker_executable();
// The same rule for a running program at `running`.
Result<std::filesystem::path> locate_worker_executable_from(const std::filesystem::path& running);

// Starts `command` with its three standard streams on the null device and no descriptor of this
// process beyond them: a worker talks to its owner only over its socket or its files.
// "Cannot start native worker." when it cannot be started.
Result<platform::ChildProcess> spawn_native_worker(platform::ChildLaunch command);

// SIGKILL unless the child has been reaped already, then a poll every 10 ms for up to 2 seconds.
// A child still there after that is left alone.
void kill_and_reap_worker(platform::ChildProcess& child);

}  // namespace murmlet
