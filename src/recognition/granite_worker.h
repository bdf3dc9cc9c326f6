#pragma once
// The Granite speech worker: the whole life of a process started with --granite-worker. Its
// owner and pipes come from the environment (MURMLET_GRANITE_OWNER).

#include "base/result.h"

namespace murmlet {

// Success when the owner is gone or the session ends normally; otherwise the failure sentence,
// which the process entry prints on standard error.
Result<void> run_granite_worker();

}  // namespace murmlet
