#pragma once
// A pause inside a job of the blocking pool that ends early when the pool stops, so that a job
// that loops with waits ends with the run instead of holding up the pool's join.

#include "base/clock.h"
#include "shell/app.h"

namespace murmlet::shell {

// Waits `duration` of `clock` on the calling thread. False, at once or as soon as it happens,
// when the blocking pool of `app` is stopping.
bool pause_blocking_job(const App& app, const Clock& clock, Duration duration);

}  // namespace murmlet::shell
